// The front ends of attributes and the manifest: zelqa_write_attrs_rcpp,
// zelqa_read_attrs_rcpp, zelqa_write_manifest_rcpp and zelqa_read_manifest_rcpp,
// on the attribute mapping of attributes.h.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_file.hpp"
#include "storage/hdf5_group.hpp"
#include "storage/hdf5_link_cause.hpp"
#include "common/r_alloc.hpp"
#include "common/r_strings.hpp"

#include "frame/frame.h"
#include "frame/front_end.h"
#include "io/file_contract.h"
#include "tables/attributes.h"
#include "tables/front_ends.h"

using zelqa::frame::guarded;

namespace {

using zelqa::attr::listAttributeNames;
using zelqa::attr::readAttribute;

// Element i of a names vector in UTF-8, as names are stored (NA reads as
// "NA").
std::string name_at(const Rcpp::CharacterVector& names, R_xlen_t i) {
  return Corvane::utf8_string(STRING_ELT(names, i));
}

// The strings as an R character vector (native encoding, as Rcpp::wrap
// makes it), built while HDF5 objects are open: a failed R allocation
// unwinds C++ (r_alloc.hpp).
Rcpp::CharacterVector r_strings(const std::vector<std::string>& values) {
  Rcpp::CharacterVector out(Corvane::alloc_r_vector(STRSXP, static_cast<R_xlen_t>(values.size())));
  Corvane::run_r_allocations([&]() {
    for (size_t i = 0; i < values.size(); ++i) {
      SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkChar(values[i].c_str()));
    }
  });
  return out;
}

// Every attribute of `target` but "internal", as a named list in listing
// order; an object without such attributes gives an empty, unnamed list.
Rcpp::List read_all(H5::H5Object& target) {
  std::vector<std::string> names = listAttributeNames(target, true);
  Rcpp::List out(Corvane::alloc_r_vector(VECSXP, static_cast<R_xlen_t>(names.size())));
  for (size_t i = 0; i < names.size(); ++i) out[i] = readAttribute(target, names[i]);
  if (!names.empty()) out.attr("names") = r_strings(names);
  return out;
}

// Writes every element of a named list as an attribute of `target`, in list
// order, each under its own name.
void write_all(H5::H5Object& target, const Rcpp::List& values, const Rcpp::CharacterVector& names) {
  zelqa::attr::writeAttributes(target, values, names);
}

// Refuses the first value of the list too large for `target`.
void check_fits(H5::H5Object& target, const Rcpp::List& values, const Rcpp::CharacterVector& names) {
  const bool large = zelqa::attr::holdsLargeAttributes(target);
  for (R_xlen_t i = 0; i < values.size(); ++i) zelqa::attr::checkAttributeFits(name_at(names, i), values[i], large);
}

std::unique_ptr<Corvane::hdf5File> open_file(const std::string& filename, const char* mode) {
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile(mode);  // its failures are the storage layer's own errors
  if (file->getFileptr() == nullptr) throw std::runtime_error("cannot open file " + filename);
  return file;
}

// "the group '<group>' in the file '<file>' cannot be opened: <cause>", for
// an open of the group that HDF5 refused just now (the cause is taken
// before anything else asks HDF5, hdf5_link_cause.hpp).
std::string group_open_failure(H5::H5File* f, const std::string& filename, const std::string& group) {
  const std::string cause = Corvane::failed_open_cause(f->getId(), group, H5O_TYPE_GROUP);
  return "the group '" + group + "' in the file '" + filename + "' cannot be opened" +
         (cause.empty() ? std::string() : ": " + cause);
}

// Refuses, naming the object and the file, a target of zelqa_write_attrs_rcpp
// that is not there or not of its kind.
void check_attrs_target(H5::H5File* f, const std::string& filename, const std::string& group,
                        const std::string& dataset) {
  const std::string problem = zelqa::target_problem(f, filename, group, dataset);
  if (!problem.empty()) throw std::runtime_error(problem);
}

}  // namespace

namespace zelqa {

std::string target_problem(H5::H5File* f, const std::string& filename, const std::string& group,
                           const std::string& dataset) {
  const std::string path = dataset.empty() ? group : group + "/" + dataset;
  const char* kind = dataset.empty() ? "group" : "dataset";
  const H5O_type_t wanted = dataset.empty() ? H5O_TYPE_GROUP : H5O_TYPE_DATASET;
  const std::string in_file = " in the file '" + filename + "'";
  // The root is always a group.
  if (dataset.empty() && !group.empty() && group.find_first_not_of('/') == std::string::npos) return std::string();
  if (!Corvane::exists_HDF5_element(f, path)) return std::string("there is no ") + kind + " '" + path + "'" + in_file;
  H5O_type_t type = H5O_TYPE_UNKNOWN;
  try {
    type = f->childObjType(path);
  } catch (H5::Exception&) {
    // A link that leads nowhere, or an object HDF5 cannot read: named.
    const std::string cause = Corvane::failed_open_cause(f->getId(), path, wanted);
    return "'" + path + "'" + in_file + " cannot be read" + (cause.empty() ? std::string() : ": " + cause);
  }
  if (type != wanted) {
    const char* found = type == H5O_TYPE_GROUP ? "a group" : type == H5O_TYPE_DATASET ? "a dataset" : "a named datatype";
    return "'" + path + "'" + in_file + " is " + found + ", not a " + kind;
  }
  return std::string();
}

H5::Group open_listed_group(H5::H5File* f, const std::string& filename, const std::string& group) {
  const std::string problem = target_problem(f, filename, group, "");
  if (!problem.empty()) throw std::runtime_error("unknown error: " + problem);
  try {
    return f->openGroup(group);
  } catch (H5::Exception&) {
    throw std::runtime_error("unknown error: " + group_open_failure(f, filename, group));
  }
}

H5::Group open_named_group(H5::H5File* f, const std::string& filename, const std::string& group) {
  try {
    return f->openGroup(group);
  } catch (H5::Exception& e) {
    throw H5::GroupIException(e.getFuncName(), e.getDetailMsg() + ": " + group_open_failure(f, filename, group));
  }
}

}  // namespace zelqa

void zelqa_write_attrs_rcpp(std::string filename, std::string group, std::string dataset,
                            Rcpp::List attrs) {
  guarded("zelqa_write_attrs_rcpp", zelqa::frame::kFileLayerPlain, [&]() {
    if (attrs.size() == 0) return;
    // Every entry is checked before the first is written.
    Rcpp::CharacterVector names = zelqa::named_list_names(attrs, "attrs");
    zelqa::attr::checkAttributeList(attrs, names);
    std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "rw");
    check_attrs_target(file->getFileptr(), filename, group, dataset);
    if (dataset.empty()) {
      H5::Group g = zelqa::open_named_group(file->getFileptr(), filename, group);
      check_fits(g, attrs, names);
      write_all(g, attrs, names);
      g.close();
    } else {
      std::unique_ptr<Corvane::hdf5Dataset> ds = zelqa::open_dataset(file.get(), group, dataset);
      check_fits(*ds->getDatasetptr(), attrs, names);
      write_all(*ds->getDatasetptr(), attrs, names);
    }
  });
}

Rcpp::List zelqa_read_attrs_rcpp(std::string filename, std::string group, std::string dataset) {
  H5::Exception::dontPrint();
  Rcpp::List out;
  guarded("zelqa_read_attrs_rcpp", zelqa::frame::kFileLayerPlain, [&]() {
    if (dataset.empty()) {
      std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "r");
      H5::Group g = zelqa::open_listed_group(file->getFileptr(), filename, group);
      out = read_all(g);
      g.close();
    } else {
      // Read-only, as for a group: reading needs no write access.
      std::unique_ptr<Corvane::hdf5File> file = zelqa::open_for_reading(filename, group, dataset);
      std::unique_ptr<Corvane::hdf5Dataset> ds = zelqa::open_dataset(file.get(), group, dataset);
      out = read_all(*ds->getDatasetptr());
    }
  });
  return out;
}

void zelqa_write_manifest_rcpp(std::string filename, std::string group, Rcpp::List attrs,
                               std::string dataset_group, Rcpp::List dataset_attrs) {
  H5::Exception::dontPrint();
  const char* context = "zelqa_write_manifest_rcpp";
  guarded(context, zelqa::frame::kFileLayer, [&]() {
    // Everything about dataset_attrs is checked before the file is opened.
    Rcpp::CharacterVector datasets = zelqa::named_list_names(dataset_attrs, "dataset_attrs");
    std::vector<Rcpp::List> inner;
    std::vector<Rcpp::CharacterVector> inner_names;
    for (R_xlen_t i = 0; i < dataset_attrs.size(); ++i) {
      Rcpp::List values = zelqa::frame::as_list(dataset_attrs[i]);
      inner_names.push_back(zelqa::named_list_names(values, "dataset_attrs"));
      zelqa::attr::checkAttributeList(values, inner_names.back());
      inner.push_back(values);
    }
    for (R_xlen_t i = 0; i < datasets.size(); ++i) {
      try {
        name_at(datasets, i);
      } catch (std::invalid_argument& e) {
        throw std::runtime_error(std::string("the dataset name ") + e.what());
      }
      if (!Corvane::is_dataset_name(name_at(datasets, i)) || STRING_ELT(datasets, i) == NA_STRING) {
        throw std::runtime_error("'" + name_at(datasets, i) + "' is not a valid dataset name");
      }
    }

    // Every target is opened and every value checked against it before the
    // first write, so a refused manifest leaves the file as it was.
    std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "rw");
    Rcpp::CharacterVector names = zelqa::named_list_names(attrs, "attrs");  // checked once the file is open
    zelqa::attr::checkAttributeList(attrs, names);
    std::unique_ptr<H5::Group> g;
    if (attrs.size() > 0) {
      g.reset(new H5::Group(zelqa::open_named_group(file->getFileptr(), filename, group)));
      check_fits(*g, attrs, names);
    }
    std::vector<std::unique_ptr<Corvane::hdf5Dataset>> targets;
    for (size_t d = 0; d < inner.size(); ++d) {
      const std::string name = name_at(datasets, static_cast<R_xlen_t>(d));
      zelqa::check_readable(file.get(), dataset_group, name, nullptr);
      targets.push_back(zelqa::open_dataset(file.get(), dataset_group, name));
      check_fits(*targets.back()->getDatasetptr(), inner[d], inner_names[d]);
    }
    if (g) {
      write_all(*g, attrs, names);
      g->close();
    }
    for (size_t d = 0; d < inner.size(); ++d) write_all(*targets[d]->getDatasetptr(), inner[d], inner_names[d]);
  });
}

Rcpp::List zelqa_read_manifest_rcpp(std::string filename, std::string group, std::string dataset_group) {
  H5::Exception::dontPrint();
  const char* context = "zelqa_read_manifest_rcpp";
  Rcpp::List group_attrs;
  Rcpp::List dataset_lists;
  guarded(context, zelqa::frame::kFileLayer, [&]() {
    std::unique_ptr<Corvane::hdf5File> file = open_file(filename, "r");
    zelqa::check_readable(file.get(), group, "", nullptr);
    {
      H5::Group g = zelqa::open_named_group(file->getFileptr(), filename, group);
      group_attrs = read_all(g);
      g.close();
    }
    if (dataset_group.empty() || !Corvane::exists_HDF5_element(file->getFileptr(), dataset_group)) return;

    // Datasets only, by the name index: groups (the hidden names groups among
    // them) and named datatypes are passed over.
    std::vector<std::string> names;
    {
      H5::Group g = zelqa::open_named_group(file->getFileptr(), filename, dataset_group);
      const hsize_t count = g.getNumObjs();
      try {
        for (hsize_t i = 0; i < count; ++i) {
          if (g.childObjType(i, H5_INDEX_NAME, H5_ITER_INC) == H5O_TYPE_DATASET) {
            names.push_back(g.getObjnameByIdx(i));
          }
        }
      } catch (H5::Exception&) {
        // The group opened and counts its links: a link it cannot read is
        // damage.
        Corvane::raise_damaged_group(g.getId(), dataset_group);
      }
      g.close();
    }
    Rcpp::List lists(Corvane::alloc_r_vector(VECSXP, static_cast<R_xlen_t>(names.size())));
    for (size_t i = 0; i < names.size(); ++i) {
      std::unique_ptr<Corvane::hdf5Dataset> ds = zelqa::open_dataset(file.get(), dataset_group, names[i]);
      lists[i] = read_all(*ds->getDatasetptr());
    }
    if (!names.empty()) lists.attr("names") = r_strings(names);
    dataset_lists = lists;
  });
  return Rcpp::List::create(Rcpp::Named("group") = group_attrs, Rcpp::Named("datasets") = dataset_lists);
}
