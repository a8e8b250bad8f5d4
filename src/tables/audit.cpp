// Audit records: one group holding named double tables (with their row and
// column names) plus named attributes on the group. zelqa_save_audit_rcpp
// writes one, zelqa_read_audit_rcpp reads one.
//
// Stored layout of the audit at <group>:
//   <group>/<t>                 one double matrix dataset per table t (matrix
//                               layout, deflate 6 with shuffle)
//   <group>/.<t>_dimnames/1, 2  its row and column names, when it has any
//                               (so no table may be named ".<x>_dimnames")
//   attributes of <group>       the audit's attributes
//
// The writer checks everything it was given before it touches the file, so a
// refused audit leaves the file as it was.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/call_changes.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_file.hpp"
#include "storage/hdf5_group.hpp"
#include "storage/hdf5_id.hpp"
#include "storage/hdf5_link_cause.hpp"
#include "storage/hdf5_replace.hpp"
#include "common/r_strings.hpp"

#include "frame/front_end.h"
#include "io/file_contract.h"
#include "tables/attributes.h"
#include "tables/front_ends.h"

using zelqa::frame::guarded;

namespace {

// Longest identifier a names record holds (64-byte records, NUL included).
constexpr std::size_t kMaxIdentifierBytes = 63;

// One table of an audit, as the writer checked it. It keeps its R objects
// protected until the audit is written.
struct AuditTable {
  std::string name;
  Rcpp::RObject values;              // the double matrix
  Rcpp::CharacterVector rownames;    // empty when none
  Rcpp::CharacterVector colnames;    // empty when none
  int rows = 0;
  int cols = 0;
  bool has_names = false;            // a dimnames list with at least one element
};

// Refuses the first identifier that is NA (it would be stored as the text
// "NA") or of 64 bytes or more (names are never cut: a cut identifier could
// collide with another). Lengths count bytes.
void check_identifier_bytes(const Rcpp::CharacterVector& names, const char* which, const std::string& table) {
  for (R_xlen_t i = 0; i < names.size(); ++i) {
    if (STRING_ELT(names, i) == NA_STRING) {
      throw std::runtime_error(std::string(which) + " " + std::to_string(i + 1) + " of table '" + table +
                               "' is NA; identifiers cannot be missing");
    }
    // Counted in UTF-8, the bytes the names writer stores.
    std::string id;
    try {
      id = Corvane::utf8_string(STRING_ELT(names, i));
    } catch (std::invalid_argument& e) {
      throw std::runtime_error(std::string(which) + " " + std::to_string(i + 1) + " of table '" + table + "': " +
                               e.what());
    }
    if (id.size() > kMaxIdentifierBytes) {
      throw std::runtime_error(std::string(which) + " " + std::to_string(i + 1) + " of table '" + table +
                               "' is " + std::to_string(id.size()) + " bytes ('" + id.substr(0, 40) +
                               "...'), over the " + std::to_string(kMaxIdentifierBytes) +
                               " bytes HDF5 can store for an identifier; identifiers are never "
                               "truncated, so shorten it");
    }
  }
}

// The names of one side of a dimnames list: element `side` when it exists and
// is not NULL, else an empty vector.
Rcpp::CharacterVector dimnames_side(const Rcpp::List& dimnames, R_xlen_t side) {
  if (side >= dimnames.size()) return Rcpp::CharacterVector(0);
  SEXP names = dimnames[side];
  // (R keeps every side of a dimnames list a character vector or NULL.)
  if (TYPEOF(names) != STRSXP) return Rcpp::CharacterVector(0);
  return Rcpp::CharacterVector(names);
}

// Whether `text` has the form of a names group (".<table>_dimnames"): a table
// of that name would replace another table's names, or be deleted by them.
bool is_names_group_name(const std::string& text) {
  static const std::string suffix = "_dimnames";
  return text.size() > suffix.size() && text[0] == '.' &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Refuses a table name that cannot name one member of the audit group: NA,
// empty (the path would be the group itself, and replacing "the table" would
// delete the whole audit), ".", "..", holding a "/", or the name of a names
// group.
void check_table_name(SEXP name) {
  std::string text;
  try {
    text = Corvane::utf8_string(name);
  } catch (std::invalid_argument& e) {
    throw std::runtime_error(std::string("the table name ") + e.what());
  }
  if (name == NA_STRING || !Corvane::is_dataset_name(text) || text.find('/') != std::string::npos) {
    throw std::runtime_error("'" + text + "' is not a valid table name");
  }
  if (is_names_group_name(text)) {
    throw std::runtime_error("'" + text + "' is not a valid table name: names of the form "
                             "'.<table>_dimnames' hold the row and column names of a table");
  }
}

// Checks one element of `tables` and makes its record.
AuditTable check_table(const std::string& name, SEXP x) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) {
    // An integer matrix (as 1:6 or a count table gives) needs only its storage mode changed.
    const std::string how = TYPEOF(x) == INTSXP && Rf_isMatrix(x) && !Rf_isFactor(x)
                                ? " (it is an integer matrix: convert it with storage.mode(x) <- \"double\")"
                                : "";
    throw std::runtime_error("table '" + name + "' must be a double matrix" + how);
  }
  AuditTable t;
  t.name = name;
  t.values = x;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  t.rows = INTEGER(dim)[0];
  t.cols = INTEGER(dim)[1];
  // The dimnames read from the attribute itself (R keeps it a list, or
  // NULL when the table has none).
  SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
  if (TYPEOF(dn) == VECSXP && Rf_xlength(dn) > 0) {
    Rcpp::List dimnames(dn);
    t.has_names = true;
    t.rownames = dimnames_side(dimnames, 0);
    t.colnames = dimnames_side(dimnames, 1);
    // A side whose length differs from its extent is neither checked nor
    // stored: the names writer stores a side only when its length matches.
    if (t.rownames.size() == t.rows) check_identifier_bytes(t.rownames, "rowname", name);
    if (t.colnames.size() == t.cols) check_identifier_bytes(t.colnames, "colname", name);
  }
  return t;
}

// The levels of a group path: its components without empty ones (runs of
// "/", a leading or trailing one) and without ".", which names the level it
// stands in. The empty path and a path with a ".." component are refused: the
// first names no group, and HDF5 would take the second for a group named "..".
std::vector<std::string> group_levels(const std::string& group) {
  if (group.empty()) throw std::runtime_error("'' is not a valid group path");
  std::vector<std::string> levels;
  std::string::size_type pos = 0;
  while (pos <= group.size()) {
    std::string::size_type end = group.find('/', pos);
    if (end == std::string::npos) end = group.size();
    const std::string part = group.substr(pos, end - pos);
    if (part == "..") throw std::runtime_error("'" + group + "' is not a valid group path");
    if (!part.empty() && part != ".") levels.push_back(part);
    pos = end + 1;
  }
  return levels;
}

// The group path made of its levels ("/" for the root).
std::string join_levels(const std::vector<std::string>& levels) {
  if (levels.empty()) return "/";
  std::string path = levels[0];
  for (std::size_t i = 1; i < levels.size(); ++i) path += "/" + levels[i];
  return path;
}

// Refuses a level of the group path that exists but is not a group (it could
// hold no table); returns whether the whole group exists. Each level is
// looked up relative to the one above it, so a deep path costs one lookup a
// level.
bool check_group_levels(H5::H5File* f, const std::vector<std::string>& levels) {
  std::unique_ptr<Corvane::OwnedId<H5Gclose>> level(
      new Corvane::OwnedId<H5Gclose>(H5Gopen2(f->getId(), "/", H5P_DEFAULT)));
  if (!level->valid()) throw std::runtime_error("cannot open the root group of the file");
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (H5Lexists(level->id(), levels[i].c_str(), H5P_DEFAULT) <= 0) return false;
    level.reset(new Corvane::OwnedId<H5Gclose>(H5Gopen2(level->id(), levels[i].c_str(), H5P_DEFAULT)));
    if (!level->valid()) {
      std::vector<std::string> upto(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      // An object of another kind is named as such; a link that leads
      // nowhere or an object HDF5 cannot read is named with the file.
      const std::string path = join_levels(upto);
      const std::string cause = Corvane::unopenable_cause(f->getId(), path, H5O_TYPE_GROUP);
      if (cause.empty() || cause.find(", not a group") != std::string::npos) {
        throw std::runtime_error("'" + path + "' is not a group");
      }
      throw std::runtime_error("'" + path + "' is not a group of the file '" + f->getFileName() + "': " + cause);
    }
  }
  return true;
}

}  // namespace

void zelqa_save_audit_rcpp(std::string filename, std::string group_path, Rcpp::List tables, Rcpp::List attrs) {
  guarded("zelqa_save_audit_rcpp", zelqa::frame::kFileLayer, [&]() {
    // 1-6: check everything before the file is touched. The group path is
    // used in its normal form: "./g", "g//h/" are "g" and "g/h".
    const std::vector<std::string> levels = group_levels(group_path);
    const std::string group = join_levels(levels);
    SEXP table_names = Rf_getAttrib(tables, R_NamesSymbol);
    if (tables.size() > 0 && Rf_isNull(table_names)) {
      throw std::runtime_error("`tables` must be a named list");
    }
    std::vector<AuditTable> records;
    records.reserve(tables.size());
    for (R_xlen_t i = 0; i < tables.size(); ++i) {
      check_table_name(STRING_ELT(table_names, i));
      records.push_back(check_table(Corvane::utf8_string(STRING_ELT(table_names, i)), tables[i]));
    }
    SEXP attr_names = Rf_getAttrib(attrs, R_NamesSymbol);
    if (attrs.size() > 0 && Rf_isNull(attr_names)) {
      throw std::runtime_error("`attrs` must be a named list");
    }
    // An attribute that cannot be written (a bad name, a value without
    // mapping, a value too large for the group) would otherwise be refused
    // only after every table had been replaced. The audit group's object
    // header is taken to be one that holds no large attributes (the kind this
    // library creates).
    if (attrs.size() > 0) {
      Rcpp::CharacterVector names(attr_names);
      zelqa::attr::checkAttributeList(attrs, names);
      for (R_xlen_t i = 0; i < attrs.size(); ++i) {
        zelqa::attr::checkAttributeFits(Corvane::utf8_string(STRING_ELT(attr_names, i)), attrs[i], false);
      }
    }

    // 7: create the file, or open it when it exists.
    Corvane::hdf5File file(filename, false);
    if (file.createFile() == 2) {
      file.openFile("rw");
    } else {
      Corvane::note_created_file(file.getFullPath());  // kept by a failure only with a finished table
    }
    if (file.getFileptr() == nullptr) throw std::runtime_error("cannot open " + filename);

    // What stands in the file must take the audit: every level of the group
    // that exists is a group, and every table replaces a table (a group of
    // the table's name, or a table whose removal would fail, is refused
    // before anything is written).
    if (check_group_levels(file.getFileptr(), levels)) {
      std::vector<std::string> names;
      for (const AuditTable& t : records) names.push_back(t.name);
      Corvane::check_replaceable(&file, group, names);
    }

    // 8: the group with every missing level.
    { Corvane::hdf5Group created(&file, group); }

    // 9: the tables, each replacing a table of the same name in its space
    // (the call is all or nothing); a table without names drops the names of
    // an earlier table of its name (they would otherwise be read back as its
    // identifiers).
    for (const AuditTable& t : records) {
      // A table with an empty side cannot be chunked; store it contiguous.
      const int level = (t.rows == 0 || t.cols == 0) ? 0 : -1;
      zelqa::replace_table(&file, group, t.name, static_cast<hsize_t>(t.rows), static_cast<hsize_t>(t.cols),
                           "numeric", level,
                           [&](Corvane::hdf5Dataset& ds) {
                             if (t.rows > 0 && t.cols > 0) ds.writeDataset(t.values);
                             if (t.has_names) ds.writeDimnames(t.rownames, t.colnames);
                           },
                           false);
    }

    // 10: the attributes, last.
    if (attrs.size() > 0) {
      H5::Group g = zelqa::open_named_group(file.getFileptr(), filename, group);
      for (R_xlen_t i = 0; i < attrs.size(); ++i) {
        zelqa::attr::writeAttribute(g, Corvane::utf8_string(STRING_ELT(attr_names, i)), attrs[i]);
      }
      g.close();
    }
  });
}

Rcpp::List zelqa_read_audit_rcpp(std::string filename, std::string group, std::vector<std::string> names) {
  H5::Exception::dontPrint();
  const char* context = "zelqa_read_audit_rcpp";
  Rcpp::List attrs;
  Rcpp::List tables(names.size());
  guarded(context, zelqa::frame::kFileLayer, [&]() {
    zelqa::check_dataset_names(names);
    Corvane::hdf5File file(filename, false);
    file.openFile("r");  // reading needs no write access
    zelqa::check_readable(&file, group, "", nullptr);
    {
      H5::Group g = zelqa::open_named_group(file.getFileptr(), filename, group);
      std::vector<std::string> attr_names = zelqa::attr::listAttributeNames(g, true);
      Rcpp::List values(attr_names.size());
      for (size_t i = 0; i < attr_names.size(); ++i) values[i] = zelqa::attr::readAttribute(g, attr_names[i]);
      if (!attr_names.empty()) values.attr("names") = Rcpp::wrap(attr_names);
      attrs = values;
      g.close();
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& t = names[i];
      if (!Corvane::exists_HDF5_element(file.getFileptr(), group + "/" + t)) continue;
      Rcpp::NumericMatrix m = zelqa::read_matrix(&file, group, t);
      Rcpp::List dimnames;
      {
        std::unique_ptr<Corvane::hdf5Dataset> ds = zelqa::open_on(&file, group, t, "read_dimnames");
        dimnames = ds->readDimnames();
      }
      // Attach a side only when it fits the table: stored names of another
      // shape are not this table's identifiers.
      Rcpp::CharacterVector rn = dimnames["rownames"];
      Rcpp::CharacterVector cn = dimnames["colnames"];
      const bool use_rows = rn.size() > 0 && rn.size() == m.nrow();
      const bool use_cols = cn.size() > 0 && cn.size() == m.ncol();
      if (use_rows || use_cols) {
        m.attr("dimnames") = Rcpp::List::create(use_rows ? SEXP(rn) : R_NilValue, use_cols ? SEXP(cn) : R_NilValue);
      }
      tables[i] = m;
    }
  });
  tables.attr("names") = Rcpp::wrap(names);
  return Rcpp::List::create(Rcpp::Named("attrs") = attrs, Rcpp::Named("tables") = tables);
}
