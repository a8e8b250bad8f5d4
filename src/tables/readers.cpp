// Readers of dimensions, row names, whole tables and group members. Each opens
// the file by name for the call and closes it before it returns; none writes.
#include <algorithm>
#include <memory>

#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_file.hpp"
#include "storage/hdf5_group.hpp"

#include "frame/front_end.h"
#include "io/file_contract.h"
#include "tables/attributes.h"
#include "tables/front_ends.h"

using zelqa::frame::guarded;

namespace {

// Opens the file read-only (the readers write nothing, so a read-only file
// is read) and requires the group to exist. The caller's guard puts its name
// before the refusal. A group on the path whose links cannot be read (a
// damaged index, the root's too) is reported as damage by the link test
// itself, never as a missing group.
std::unique_ptr<Corvane::hdf5File> open_checked(const std::string& filename, const std::string& group) {
  std::unique_ptr<Corvane::hdf5File> file(new Corvane::hdf5File(filename, false));
  file->openFile("r");
  if (file->getFileptr() == nullptr) throw std::runtime_error("the file is not open");
  if (!Corvane::exists_HDF5_element(file->getFileptr(), group)) {
    throw std::runtime_error("'" + group + "' is not in the file");
  }
  return file;
}

}  // namespace

Rcpp::List zelqa_read_dimensions_rcpp(std::string filename, std::string group,
                                      std::vector<std::string> datasets) {
  H5::Exception::dontPrint();
  const char* me = "zelqa_read_dimensions_rcpp";
  Rcpp::NumericVector nrow(datasets.size(), 0.0), ncol(datasets.size(), 0.0);
  guarded(me, zelqa::frame::kFileLayer, [&] {
    zelqa::check_dataset_names(datasets);
    std::unique_ptr<Corvane::hdf5File> file = open_checked(filename, group);
    for (std::size_t i = 0; i < datasets.size(); ++i) {
      if (!Corvane::exists_HDF5_element(file->getFileptr(), group + "/" + datasets[i])) continue;
      std::unique_ptr<Corvane::hdf5Dataset> ds = zelqa::open_on(file.get(), group, datasets[i], me);
      nrow[i] = static_cast<double>(ds->nrows());
      ncol[i] = static_cast<double>(ds->ncols());
    }
  });
  Rcpp::CharacterVector names = Rcpp::wrap(datasets);
  nrow.names() = names;
  ncol.names() = names;
  return Rcpp::List::create(Rcpp::Named("nrow") = nrow, Rcpp::Named("ncol") = ncol);
}

Rcpp::List zelqa_read_blocks_rcpp(std::string filename, std::string group,
                                  std::vector<std::string> datasets) {
  H5::Exception::dontPrint();
  const char* me = "zelqa_read_blocks_rcpp";
  Rcpp::List values(datasets.size()), rownames(datasets.size());
  guarded(me, zelqa::frame::kFileLayer, [&] {
    zelqa::check_dataset_names(datasets);
    std::unique_ptr<Corvane::hdf5File> file = open_checked(filename, group);
    for (std::size_t i = 0; i < datasets.size(); ++i) {
      values[i] = zelqa::read_matrix(file.get(), group, datasets[i]);
      rownames[i] = zelqa::read_rownames(file.get(), group, datasets[i]);
    }
  });
  Rcpp::CharacterVector names = Rcpp::wrap(datasets);
  values.names() = names;
  rownames.names() = names;
  return Rcpp::List::create(Rcpp::Named("values") = values, Rcpp::Named("rownames") = rownames);
}

Rcpp::List zelqa_read_rownames_rcpp(std::string filename, std::string group,
                                    std::vector<std::string> datasets) {
  H5::Exception::dontPrint();
  const char* me = "zelqa_read_rownames_rcpp";
  Rcpp::List out(datasets.size());
  guarded(me, zelqa::frame::kFileLayer, [&] {
    zelqa::check_dataset_names(datasets);
    std::unique_ptr<Corvane::hdf5File> file = open_checked(filename, group);
    for (std::size_t i = 0; i < datasets.size(); ++i) {
      out[i] = zelqa::read_rownames(file.get(), group, datasets[i]);
    }
  });
  out.names() = Rcpp::wrap(datasets);
  return out;
}

Rcpp::CharacterVector zelqa_list_group_rcpp(std::string filename, std::string group) {
  std::vector<std::string> members = guarded(
      "zelqa_list_group_rcpp", zelqa::frame::kFileLayerPlain, [&]() -> std::vector<std::string> {
        Corvane::hdf5File file(filename, false);
        file.openFile("r");
        if (file.getFileptr() == nullptr) throw std::runtime_error("cannot open file " + filename);
        H5::Group g = zelqa::open_listed_group(file.getFileptr(), filename, group);
        const hsize_t k = g.getNumObjs();
        // The count comes from the file: the list grows with the names read,
        // never by a count a damaged file could inflate.
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(std::min<hsize_t>(k, 1024)));
        for (hsize_t i = 0; i < k; ++i) {
          ssize_t len = H5Lget_name_by_idx(g.getId(), ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr,
                                           0, H5P_DEFAULT);
          // The group opened and counts its links: a name it cannot give is
          // damage.
          if (len < 0) Corvane::raise_damaged_group(g.getId(), group);
          std::vector<char> buf(static_cast<std::size_t>(len) + 1, '\0');
          H5Lget_name_by_idx(g.getId(), ".", H5_INDEX_NAME, H5_ITER_INC, i, buf.data(), buf.size(),
                             H5P_DEFAULT);
          names.emplace_back(buf.data(), static_cast<std::size_t>(len));
        }
        g.close();
        return names;
      });
  return Rcpp::wrap(members);
}
