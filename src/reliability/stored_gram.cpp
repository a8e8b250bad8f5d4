// Stored block Grams X X' of a participants x features block: the block Gram
// that replaces its output (optionally of the standardised block), and the
// product that refuses an existing output and reports its block size.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "algebra/products.hpp"
#include "storage/hdf5_dataset.hpp"
#include "storage/hdf5_dims.hpp"
#include "storage/hdf5_subset.hpp"

#include "frame/front_end.h"
#include "io/file_contract.h"
#include "io/table_scaling.h"
#include "reliability/front_ends.h"
#include "reliability/grams.h"
#include "reliability/helpers.h"

namespace zelqa {
namespace reliability {

namespace {

// The block Gram replaces its outputs: refuse, before anything is created,
// every output group that would replace the input block itself.
void refuse_overwriting_input(const std::string& group, const std::string& out, bool standardize) {
  const std::string input = Corvane::detail::normalise_element_path(group);
  std::vector<std::string> outputs = {out};
  if (standardize) {
    outputs.push_back(out + "_Z");
    outputs.push_back(out + "_Z_sc");
  }
  for (const std::string& o : outputs) {
    if (Corvane::detail::normalise_element_path(o) == input) throw std::runtime_error("gram_block: output would overwrite the input block");
  }
}

// The block size of the cross-products for two operands A and B.
int product_block_size(const Corvane::hdf5Dataset& A, const Corvane::hdf5Dataset& B,
                       Rcpp::Nullable<int> requested) {
  return Corvane::getMaxBlockSize(static_cast<int>(A.ncols()), static_cast<int>(A.nrows()),
                                  static_cast<int>(B.ncols()), static_cast<int>(B.nrows()), 2, requested);
}

}  // namespace

Rcpp::CharacterVector gram_block(const std::string& file, const std::string& group, const std::string& dataset,
                                 const std::string& out, int block, Rcpp::Nullable<int> threads, bool standardize) {
  refuse_overwriting_input(group, out, standardize);
  // The input's type is checked before any output is created.
  check_numeric(*open_dataset(file, group, dataset), group + "/" + dataset);
  std::string input_group = group;
  if (standardize) {
    run_normalize(file, group, out + "_Z", out + "_Z_sc", std::vector<std::string>{dataset}, true, true, threads);
    input_group = out + "_Z";
  }
  Rcpp::CharacterVector ids;
  {
    // Released in reverse order: the output, then B, then A.
    std::unique_ptr<Corvane::hdf5Dataset> A = open_dataset(file, input_group, dataset);
    if (A->getDatasetptr() == nullptr) throw std::runtime_error("cannot open input block " + group + "/" + dataset);
    std::unique_ptr<Corvane::hdf5Dataset> B = open_dataset(file, input_group, dataset);
    std::unique_ptr<Corvane::hdf5Dataset> C(new Corvane::hdf5Dataset(file, out, dataset, true));
    C->setCompressionLevel(A->getCompressionLevel());
    const Rcpp::Nullable<int> requested =
        block >= 1 ? Rcpp::Nullable<int>(Rcpp::wrap(block)) : Rcpp::Nullable<int>(R_NilValue);
    const int bs = product_block_size(*A, *B, requested);
    Corvane::tcrossprod(A.get(), B.get(), C.get(), true, static_cast<std::uint64_t>(bs), false, threads);
    ids = read_rownames(file, input_group, dataset);
    C.reset();
    B.reset();
    A.reset();
  }
  return ids;
}

}  // namespace reliability
}  // namespace zelqa


Rcpp::List reliability_gram_block(std::string file, std::string group, std::string dataset, std::string out,
                                  int block, Rcpp::Nullable<int> threads, bool standardize) {
  return zelqa::frame::guarded("reliability_gram_block", zelqa::frame::kSubsystem, [&]() -> Rcpp::List {
    Rcpp::CharacterVector ids = zelqa::reliability::gram_block(file, group, dataset, out, block, threads, standardize);
    // "block_size" is the argument as given, whatever size was used.
    return Rcpp::List::create(Rcpp::Named("filename") = file, Rcpp::Named("path") = out + "/" + dataset,
                              Rcpp::Named("ids") = ids, Rcpp::Named("block_size") = block,
                              Rcpp::Named("standardized") = standardize);
  });
}

Rcpp::List reliability_tcrossprod_hdf5(std::string file, std::string group, std::string dataset,
                                       std::string out_group, std::string out_dataset,
                                       Rcpp::Nullable<int> threads) {
  return zelqa::frame::guarded("reliability_tcrossprod_hdf5", zelqa::frame::kSubsystem, [&]() -> Rcpp::List {
    // Checked before any file is opened. -1 is "automatic": the thread rule
    // gets "not given", never -1 as a count. The product runs on one thread
    // whatever the value; it is only reported back.
    int requested = -1;
    if (threads.isNotNull()) {
      requested = Corvane::r_values::scalar_int(threads.get());
      if (requested == NA_INTEGER || requested == 0 || requested < -1) {
        throw std::runtime_error("reliability_tcrossprod_hdf5: threads must be -1 (automatic) or a positive integer");
      }
    }
    const Rcpp::Nullable<int> rule_threads =
        requested == -1 ? Rcpp::Nullable<int>(R_NilValue) : Rcpp::Nullable<int>(Rcpp::wrap(requested));

    std::unique_ptr<Corvane::hdf5Dataset> A = zelqa::open_dataset(file, group, dataset);
    if (A->getDatasetptr() == nullptr) {
      throw std::runtime_error("reliability_tcrossprod_hdf5: cannot open " + group + "/" + dataset);
    }
    zelqa::check_numeric(*A, group + "/" + dataset);
    std::unique_ptr<Corvane::hdf5Dataset> B = zelqa::open_dataset(file, group, dataset);
    std::unique_ptr<Corvane::hdf5Dataset> C(new Corvane::hdf5Dataset(file, out_group, out_dataset, false));
    zelqa::check_fail_closed(C.get(), file, out_group, out_dataset, "reliability_tcrossprod_hdf5");
    C->setCompressionLevel(A->getCompressionLevel());
    const int bs = zelqa::reliability::product_block_size(*A, *B, Rcpp::Nullable<int>(R_NilValue));
    Corvane::tcrossprod(A.get(), B.get(), C.get(), true, static_cast<std::uint64_t>(bs), false, rule_threads);
    const double n = static_cast<double>(A->nrows());
    Rcpp::List result = Rcpp::List::create(
        Rcpp::Named("file") = file, Rcpp::Named("path") = out_group + "/" + out_dataset, Rcpp::Named("nrow") = n,
        Rcpp::Named("ncol") = n, Rcpp::Named("block_size") = static_cast<double>(bs),
        Rcpp::Named("threads_requested") = requested);
    C.reset();
    B.reset();
    A.reset();
    return result;
  });
}
