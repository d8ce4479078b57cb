#pragma once
// Column-parallel work on one file's batches. A row group is decoded a batch at a time; each root
// column has its own decoder and decodes on its own task of the scan's decode pool, so one file's batch is
// spread over as many cores as it reads columns, and only one batch per column is held decoded.
#include <arrow/result.h>
#include <arrow/util/future.h>

#include <memory>
#include <vector>

namespace arrow {
class BooleanArray;
class RecordBatch;
class RecordBatchReader;
class Schema;
}  // namespace arrow

namespace arrow::internal {
class Executor;
}

namespace parquet::arrow {
class FileReader;
}

namespace quorvel::query_engine {

class RowGroupDecoder : public std::enable_shared_from_this<RowGroupDecoder> {
 public:
  // `leaves_per_root`: the Parquet leaf columns of each root column read, roots ascending. The row
  // group's column chunks should be buffered already; the decoders open them here.
  static arrow::Result<std::shared_ptr<RowGroupDecoder>> make(std::shared_ptr<parquet::arrow::FileReader> reader, int row_group,
                                                              const std::vector<std::vector<int>>& leaves_per_root,
                                                              arrow::internal::Executor* pool);

  // The next batch of up to the reader's batch size rows (the roots' columns in order), null at the
  // end of the row group. One call at a time.
  arrow::Future<std::shared_ptr<arrow::RecordBatch>> next();

 private:
  std::shared_ptr<parquet::arrow::FileReader> reader_;  // outlives the decoders
  std::vector<std::shared_ptr<arrow::RecordBatchReader>> roots_;
  std::shared_ptr<arrow::Schema> schema_;
  arrow::internal::Executor* pool_ = nullptr;  // outlives the decoder (the read request holds it)
};

// The rows of `batch` that `mask` keeps (false or null drops), each column filtered on its own
// task of `pool`.
arrow::Future<std::shared_ptr<arrow::RecordBatch>> filter_columns(std::shared_ptr<arrow::RecordBatch> batch,
                                                                  std::shared_ptr<arrow::BooleanArray> mask,
                                                                  arrow::internal::Executor* pool);

}  // namespace quorvel::query_engine
