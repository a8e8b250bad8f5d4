// Stand-in for the analysis normalisation step (in memory): each table's
// column means and standard deviations as out stats_group/t (p x 2, columns
// "center" and "scale", uncompressed) and its centred and scaled copy as
// out_group/t, both with the table's names, replacing existing ones.
#include "pending_normalize.h"

#include "frame/file_contract.h"

namespace zelqa {

void run_normalize(const std::string& file, const std::string& in_group, const std::string& out_group,
                   const std::string& stats_group, const std::vector<std::string>& tables, bool center,
                   bool scale, Rcpp::Nullable<int> threads) {
  (void)threads;
  for (const std::string& t : tables) {
    Rcpp::checkUserInterrupt();
    Rcpp::List dimnames;
    int level = 0;
    {
      Corvane::hdf5Dataset src(file, in_group, t, false);
      src.openDataset();
      dimnames = src.readDimnames();
      level = src.getCompressionLevel();
    }
    const Eigen::MatrixXd X = read_full(file, in_group, t);
    const double n = static_cast<double>(X.rows());
    Eigen::MatrixXd stats(X.cols(), 2);
    stats.col(0) = X.colwise().sum().transpose() / n;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      stats(j, 1) = std::sqrt((X.col(j).array() - stats(j, 0)).square().sum() / (n - 1.0));
    }
    Rcpp::CharacterVector rn = dimnames["rownames"], cn = dimnames["colnames"];
    write_full(file, stats_group, t, stats, 0, Rcpp::Nullable<Rcpp::CharacterVector>(cn),
               Rcpp::Nullable<Rcpp::CharacterVector>(Rcpp::CharacterVector::create("center", "scale")), true);
    write_full(file, out_group, t, Corvane::RcppNormalizeColwise(X, center, scale), level,
               Rcpp::Nullable<Rcpp::CharacterVector>(rn), Rcpp::Nullable<Rcpp::CharacterVector>(cn), true);
  }
}

}  // namespace zelqa
