// The checks every analysis entry makes before its first write: the driver
// and each step's front end describe what the call reads and writes in a
// CallPlan and hand it to check_call, so that a refused call leaves the file
// as it was. Also the checks of the values a step reads from a stored table.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_file.hpp"
#include "storage/hdf5_group.hpp"
#include "storage/hdf5_subset.hpp"

#include "analysis/pipeline.h"
#include "analysis/result_steps.h"
#include "frame/frame.h"
#include "io/file_contract.h"

namespace zelqa {
namespace analysis {

namespace {

// A value as R prints it: NA, NaN, Inf, -Inf or the number.
std::string number(double v) {
  // ISNA goes first because R's NA is itself a NaN with a special payload, so std::isnan holds for
  // it too and would print it as NaN.
  if (ISNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  // The default stream precision is six significant digits, so 0.1234567 comes out as 0.123457;
  // the text is for messages only.
  std::ostringstream out;
  out << v;
  return out.str();
}

// NA_INTEGER is the smallest int, which to_string would show as -2147483648.
std::string count_text(int v) { return v == NA_INTEGER ? std::string("NA") : std::to_string(v); }

// group/name in one spelling: runs of "/" are one separator, no leading or
// trailing "/".
std::string element(const std::string& path) { return Corvane::detail::normalise_element_path(path); }

// The hidden sibling group that holds the names of group/name.
std::string names_group(const std::string& group, const std::string& name) {
  return Corvane::detail::names_group_path(group, name);
}

// Refuses a dataset path that lands on another one: an output on an input
// (the same path, or one holding the other), two outputs on one path, or an
// output dataset where another output needs a group.
void check_paths(const std::vector<std::string>& reads, const std::vector<std::string>& writes) {
  // One path of the call in normalised form; the comparisons below are plain string comparisons
  // and hold only because both sides went through element().
  struct Entry {
    std::string path;
    bool output;
  };
  std::vector<Entry> entries;
  entries.reserve(reads.size() + writes.size());
  // Inputs are listed before outputs, so when an output repeats an input's path, the entry already
  // in the map is the input.
  for (const std::string& r : reads) entries.push_back({element(r), false});
  for (const std::string& w : writes) entries.push_back({element(w), true});

  // Must be called with at least one output among a and b, and always throws. An input in the pair
  // decides the message; only when both are outputs does `same` choose between the two remaining
  // texts.
  auto refuse = [](const Entry& a, const Entry& b, bool same) {
    const Entry& out = a.output ? a : b;
    const Entry& other = a.output ? b : a;
    if (!other.output) {
      throw std::runtime_error("output '" + out.path + "' would overwrite the input '" + other.path + "'");
    }
    if (same) throw std::runtime_error("two outputs of the call would be written to '" + out.path + "'");
    // Here one path is a proper prefix of the other, so the shorter one is the outer: "w/X"
    // against "w/X/t1" names "w/X" as the dataset and "w/X/t1" as the output that needs a group.
    const Entry& outer = a.path.size() < b.path.size() ? a : b;
    const Entry& inner = a.path.size() < b.path.size() ? b : a;
    throw std::runtime_error("output '" + outer.path + "' would be a dataset where output '" + inner.path +
                             "' needs a group");
  };

  // Maps each path to the index of its first entry. A hash lookup per path and per parent group
  // replaces comparing every pair of entries.
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto found = at.emplace(entries[i].path, i);
    if (!found.second) {
      const Entry& first = entries[found.first->second];
      // Two inputs on one path pass, since reading a dataset twice harms nothing. After this loop,
      // entries that share a path are all inputs, so the one index kept in the map speaks for all
      // of them.
      if (first.output || entries[i].output) refuse(first, entries[i], true);
    }
  }
  // Every group above each path, looked up among the paths.
  for (const Entry& e : entries) {
    // For "w/X/t1" the prefixes tried are "w" and "w/X"; the full path is left out because equal
    // paths were settled above. With no leading "/" after normalising, no prefix is empty.
    for (std::size_t cut = e.path.find('/'); cut != std::string::npos; cut = e.path.find('/', cut + 1)) {
      auto found = at.find(e.path.substr(0, cut));
      if (found == at.end()) continue;
      const Entry& outer = entries[found->second];
      if (outer.output || e.output) refuse(outer, e, false);
    }
  }
}

}  // namespace

// The names group is recorded along with the dataset, so an output that lands on the stored names
// of an input is refused as well.
void CallPlan::read(const std::string& group, const std::string& name) {
  reads.push_back(group + "/" + name);
  reads.push_back(names_group(group, name));
}

void CallPlan::write(const std::string& group, const std::string& name) {
  writes.push_back(group + "/" + name);
  writes.push_back(names_group(group, name));
}

// Plans one dataset for each pair of kind and table, with the kind as a subgroup: group "w", kinds
// X and K and tables t1 and t2 give w/X/t1, w/X/t2, w/K/t1 and w/K/t2, each with its names group.
void CallPlan::write_each(const std::string& group, std::initializer_list<const char*> kinds,
                          const std::vector<std::string>& names) {
  for (const char* kind : kinds) {
    for (const std::string& t : names) write(group + "/" + kind, t);
  }
}

// Adds the outputs of the steps whose bits are set in `steps`; it only appends to plan.writes and
// checks nothing. plan.tables must be filled beforehand, because the steps that run on every table
// take their list from it. An empty cov or dual adds no paths.
void plan_steps(CallPlan& plan, const std::string& w, const std::string& f, unsigned steps,
                const std::vector<std::string>& cov, const std::vector<std::string>& dual) {
  const std::vector<std::string>& all = plan.tables;
  if (steps & kNormalize) {
    plan.write_each(w, {"IN"}, all);
    plan.write_each(f, {"scaling"}, all);
  }
  if (steps & kAlign) plan.write_each(w, {"X", "K"}, all);
  // Both lists write to w/Mi, so a table named in cov and in dual would be planned twice there and
  // refused by check_paths as two outputs on one path.
  if (steps & kRoutes) {
    plan.write_each(w, {"M", "XKX", "Xxkx", "Mi"}, cov);
    plan.write_each(w, {"G", "Mi", "U", "lambda"}, dual);
  }
  if (steps & kEigen) {
    plan.write(w, "Msum");
    plan.write(w, "MKsum05");
    for (const char* name : {"values", "vectors", "eiggap", "eiggap_rel", "eig_residual"}) {
      // This group is fixed and does not depend on w or f, so an input stored under EIGEN/MKsum05
      // can conflict whatever groups the caller chose.
      plan.write("EIGEN/MKsum05", name);
    }
    plan.write(f, "Y");
  }
  if (steps & kCorAve) {
    plan.write_each(f, {"corsY", "pval"}, all);
    for (const char* name : {"AVE_X", "AVE_outer", "AVE_inner"}) plan.write(f + "/AVE", name);
  }
  if (steps & kScores) {
    plan.write_each(w, {"XtY"}, cov);
    plan.write_each(w, {"inner"}, dual);
    std::vector<std::string> both = cov;
    both.insert(both.end(), dual.begin(), dual.end());
    plan.write_each(w, {"KXA"}, both);
    plan.write_each(f, {"A", "weights", "scores"}, both);
  }
}

// For any method other than 2, lambda is ignored, even if given, and the result is empty.
std::vector<double> ridge_values(int inv_method, const Rcpp::Nullable<std::vector<double>>& lambda,
                                 std::size_t tables) {
  if (inv_method != 2) return {};
  if (lambda.isNull()) throw std::runtime_error("penalized needs lambda");
  return frame::optional_doubles(lambda, "lambda", tables, "table");
}

void check_route_call(const std::string& w, const std::vector<std::string>& tables, int inv_method,
                      const std::vector<double>& lambda, bool dual) {
  CallPlan plan;
  plan.tables = tables;
  if (inv_method == 2) {
    plan.lambda = &lambda;
    // The plan keeps a pointer to the caller's vector, not a copy, so the vector has to live until
    // check_call returns.
    plan.lambda_length_text = "penalized needs lambda of length #tables";
  }
  for (const std::string& t : tables) plan.read(w + "/X", t);
  const std::vector<std::string> none;
  // The routes step writes only below w, so f can stay empty. Exactly one of the two lists
  // receives the tables, depending on `dual`.
  plan_steps(plan, w, "", kRoutes, dual ? none : tables, dual ? tables : none);
  check_call(plan);
}

// Counts the distinct ids over all tables: {a, b} and {b, c} give 3, and no sources give 0.
std::size_t universe_size(const std::vector<Source>& sources) {
  std::unordered_set<std::string> ids;
  for (const Source& s : sources) ids.insert(s.ids.begin(), s.ids.end());
  return ids.size();
}

// Throws at the first rule broken and works on the plan alone, without opening the file. A null
// pointer in the plan switches off the check it belongs to.
void check_call(const CallPlan& plan) {
  const std::vector<std::string>& tables = plan.tables;
  if (plan.no_tables_text != nullptr && tables.empty()) throw std::runtime_error(plan.no_tables_text);
  {
    // Caught here, a repeated table gets a message with its own name; left to check_paths, it
    // would surface as a clash of output paths.
    std::unordered_set<std::string> seen;
    for (const std::string& t : tables) {
      if (!seen.insert(t).second) throw std::runtime_error("table '" + t + "' is listed twice");
    }
  }
  if (plan.lambda != nullptr) {
    const std::vector<double>& lambda = *plan.lambda;
    if (plan.lambda_length_text != nullptr && lambda.size() != tables.size()) {
      throw std::runtime_error(plan.lambda_length_text);
    }
    for (std::size_t i = 0; i < lambda.size(); ++i) {
      // isfinite rejects NA, NaN and both infinities, and 0 is accepted.
      if (!(std::isfinite(lambda[i]) && lambda[i] >= 0)) {
        // Without a length text the sizes may differ, so an index past the tables is reported by
        // its position counted from 1: lambda[2] with two tables is "entry 3".
        const std::string who = i < tables.size() ? "table '" + tables[i] + "'" : "entry " + std::to_string(i + 1);
        throw std::runtime_error("lambda must be finite and >= 0, and is " +
                                 number(lambda[i]) + " for " + who);
      }
    }
  }
  if (plan.components_name != nullptr && (plan.components == NA_INTEGER || plan.components < 0)) {
    throw std::runtime_error(std::string(plan.components_name) + " (" + count_text(plan.components) +
                             ") must be 0 or more");
  }
  check_paths(plan.reads, plan.writes);
}

namespace {

// Refuses a group missing from the open file, saying what reads it and
// what to do: the analysed tables are the user's to write; a work or result
// group is written by an earlier step of the analysis.
void require_group(Corvane::hdf5File& h5, const std::string& group, bool sources) {
  const std::string g = element(group);
  // An empty path after normalising means the root group, which every HDF5 file has.
  if (g.empty() || Corvane::exists_HDF5_element(h5.getFileptr(), g)) return;
  Corvane::raise_storage_error(
      "please create Dataset before proceed: group '" + g + "' is not in file '" + h5.getFullPath() + "': " +
      (sources ? "the tables to analyse are read from that group, so write them into it first (or give the "
                 "group that holds them)"
               : "an earlier step of the analysis writes that group, so run that step first (or give the "
                 "group it wrote)"));
}

}  // namespace

void require_source_group(const std::string& file, const std::string& group) {
  Corvane::hdf5File h5(file, false);
  h5.openFile("r");
  require_group(h5, group, true);
}

void require_tables(const std::string& file, const std::string& group, const std::vector<std::string>& tables,
                    bool sources) {
  // Names are checked before the file is opened, so a bad name is reported even when the file
  // cannot be opened.
  for (const std::string& t : tables) {
    if (!Corvane::is_dataset_name(t)) throw std::runtime_error("'" + t + "' is not a valid table name");
  }
  Corvane::hdf5File h5(file, false);
  h5.openFile("r");
  H5::H5File* handle = h5.getFileptr();
  const std::string where = " of file '" + h5.getFullPath() + "'";
  const std::string g = element(group);
  require_group(h5, group, sources);
  for (const std::string& t : tables) {
    const std::string path = element(group + "/" + t);
    if (!Corvane::exists_HDF5_element(handle, path)) {
      Corvane::raise_storage_error("please create Dataset before proceed: table '" + t + "' is not in group '" +
                                   g + "'" + where);
    }
    // If the type query throws, the type stays unknown and the table is refused below with the
    // general "is not a table" text.
    H5O_type_t type = H5O_TYPE_UNKNOWN;
    try {
      type = handle->childObjType(path);
    } catch (H5::Exception&) {
    }
    if (type != H5O_TYPE_DATASET) {
      Corvane::raise_storage_error("openDataset (File IException): '" + path + "'" + where +
                                   (type == H5O_TYPE_GROUP ? " is a group, not a table" : " is not a table"));
    }
  }
}

// Returns one Source per table, in the order of `tables`, with ids in row order. universe_size and
// check_shapes work on this result.
std::vector<Source> check_sources(const std::string& file, const std::string& group,
                                  const std::vector<std::string>& tables) {
  require_tables(file, group, tables, true);
  std::vector<Source> out(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const Rcpp::CharacterVector names = read_rownames(file, group, tables[t]);
    out[t].ids.reserve(static_cast<std::size_t>(names.size()));
    // CHAR of NA_STRING is the text "NA", so a missing row name is kept as that id, and two of
    // them in a table count as duplicates.
    for (R_xlen_t i = 0; i < names.size(); ++i) out[t].ids.emplace_back(CHAR(STRING_ELT(names, i)));
    Corvane::hdf5Dataset src(file, group, tables[t], false);
    src.openDataset();
    if (src.getDatasetptr() == nullptr) throw std::runtime_error("cannot open source " + tables[t]);
    check_numeric(src, group + "/" + tables[t]);
    // Each id must belong to one row: 10 rows with 9 names are refused. A table with 0 rows and 0
    // names passes here and is left to check_shapes.
    if (src.nrows() != out[t].ids.size()) {
      throw std::runtime_error("run_getK: table '" + tables[t] + "' has " + std::to_string(src.nrows()) +
                               " rows but " + std::to_string(out[t].ids.size()) + " row names");
    }
    out[t].rows = src.nrows();
    out[t].cols = src.ncols();
    // The set is new for each table, so the same id may appear in several tables; that is how
    // individuals are matched across them.
    std::unordered_set<std::string> seen;
    seen.reserve(out[t].ids.size());
    for (const std::string& id : out[t].ids) {
      if (!seen.insert(id).second) {
        throw std::runtime_error("table '" + tables[t] + "' has duplicated row names, first '" + id + "'");
      }
    }
  }
  return out;
}

// sources[t] must describe tables[t], as check_sources returns them; the names serve only the
// messages.
void check_shapes(const std::vector<Source>& sources, const std::vector<std::string>& tables,
                  bool normalize) {
  for (std::size_t t = 0; t < sources.size(); ++t) {
    if (sources[t].rows == 0) {
      throw std::runtime_error("table '" + tables[t] + "' has no individuals (0 rows)");
    }
    if (sources[t].cols == 0) {
      throw std::runtime_error("table '" + tables[t] + "' has no variables (0 columns)");
    }
    // A single row has no spread to scale by, so it is refused only when normalizing was asked
    // for.
    if (normalize && sources[t].rows == 1) {
      throw std::runtime_error(
          "table '" + tables[t] +
          "' has 1 individual: its variables cannot be scaled (normalize needs 2 or more)");
    }
  }
}


}  // namespace analysis

// Only builds the text; throwing is up to the caller. `reason` is placed after a colon and
// followed by a full stop, so pass a clause without its own, such as the one too_few_individuals
// returns.
std::string solve_refusal(const std::string& table, const std::string& reason) {
  return "method = \"solve\" needs an ordinary inverse of X'X for every table, and table '" + table +
         "' does not have one: " + reason +
         ". Use method = \"penalized\" with a lambda (recommended), or method = \"geninv\" for the "
         "generalized-inverse result, or remove variables from that table.";
}

// Does no comparison itself, so call it once variables are known to exceed individuals; X'X then
// has a rank below its size and no ordinary inverse. For 12 and 10 it gives "it has 12 variables
// but only 10 measured individuals".
std::string too_few_individuals(hsize_t variables, hsize_t individuals) {
  return "it has " + std::to_string(variables) + " variables but only " + std::to_string(individuals) +
         " measured individuals";
}

}  // namespace zelqa
