/*
 * Decodes one row group with a task per root on a thread pool, and filters a batch with a task per
 * column the same way. The decoder opens one batch reader per set of leaves; each call to next
 * reads one batch from every reader and joins the parts side by side, with a null batch as the end
 * mark. Wait for the future of one next before calling it again, because both calls would read
 * from the same readers.
 */
#include "query_engine/execution/row_group_decoder.hpp"

#include <arrow/array.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/reader.h>

#include <exception>
#include <string>

#include "table_formats/delta/kernel/memory_pool.hpp"

namespace quorvel::query_engine {

// Leaves {{0}, {1, 2}} make two readers, the second reading leaves 1 and 2 together. The pool is
// kept as a raw pointer and must outlive the decoder's use of it.
arrow::Result<std::shared_ptr<RowGroupDecoder>> RowGroupDecoder::make(std::shared_ptr<parquet::arrow::FileReader> reader, int row_group,
                                                                      const std::vector<std::vector<int>>& leaves_per_root,
                                                                      arrow::internal::Executor* pool) {
  auto out = std::make_shared<RowGroupDecoder>();
  out->pool_ = pool;
  arrow::FieldVector fields;
  // The Parquet library can throw, while callers here expect a Status, so exceptions are turned
  // into IOError.
  try {
    for (const auto& leaves : leaves_per_root) {
      ARROW_ASSIGN_OR_RAISE(auto root, reader->GetRecordBatchReader({row_group}, leaves));
      // Fields are gathered in root order, the same order in which next appends the columns; the
      // two must stay in step.
      for (const auto& f : root->schema()->fields()) fields.push_back(f);
      out->roots_.push_back(std::move(root));
    }
  } catch (const std::exception& e) {
    return arrow::Status::IOError(e.what());
  }
  out->reader_ = std::move(reader);
  out->schema_ = arrow::schema(std::move(fields));
  return out;
}

arrow::Future<std::shared_ptr<arrow::RecordBatch>> RowGroupDecoder::next() {
  // Without roots there is no reader to give a row count, so the first call already reports the
  // end.
  if (roots_.empty()) return arrow::Future<std::shared_ptr<arrow::RecordBatch>>::MakeFinished(nullptr);
  auto* pool = pool_;
  std::vector<arrow::Future<std::shared_ptr<arrow::RecordBatch>>> parts;
  parts.reserve(roots_.size());
  for (const auto& root : roots_) {
    // Each task keeps the decoder (and so the file reader) alive until it ends.
    parts.push_back(arrow::DeferNotOk(pool->Submit([self = shared_from_this(), root]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
      std::shared_ptr<arrow::RecordBatch> out;
      try {
        ARROW_RETURN_NOT_OK(root->ReadNext(&out));
      } catch (const std::exception& e) {
        return arrow::Status::IOError(e.what());
      }
      return out;
    })));
  }
  // The results arrive in the order of parts, whichever task ends first. A failed Submit was
  // turned into a failed future above, so it surfaces here like a failed read.
  return arrow::All(std::move(parts))
      .Then([self = shared_from_this()](const std::vector<arrow::Result<std::shared_ptr<arrow::RecordBatch>>>& results)
                -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
        arrow::ArrayVector columns;
        // -1 means no part has been looked at yet, so the first one sets the values the others
        // must match.
        std::int64_t rows = -1;
        bool ended = false;
        for (const auto& r : results) {
          ARROW_RETURN_NOT_OK(r.status());
          const auto& part = *r;
          const std::int64_t n = part ? part->num_rows() : 0;
          // Parts of 8192 and 8000 rows cannot form one batch and give an error. An ended reader
          // and an empty batch both count 0 rows, so the end state is compared as well.
          if (rows >= 0 && (n != rows || ended != !part)) {
            return arrow::Status::Invalid("row group columns decoded " + std::to_string(rows) + " and " + std::to_string(n) + " rows");
          }
          rows = n;
          ended = !part;
          if (part) columns.insert(columns.end(), part->columns().begin(), part->columns().end());
        }
        // The check above made all parts agree, so the last one's end state holds for the whole
        // row group.
        if (ended) return std::shared_ptr<arrow::RecordBatch>();
        return arrow::RecordBatch::Make(self->schema_, rows, std::move(columns));
      });
}

arrow::Future<std::shared_ptr<arrow::RecordBatch>> filter_columns(std::shared_ptr<arrow::RecordBatch> batch,
                                                                  std::shared_ptr<arrow::BooleanArray> mask,
                                                                  arrow::internal::Executor* pool) {
  // Returning here also guarantees that the join below has at least one column to take its length
  // from.
  if (batch->num_columns() == 0) {
    // Nothing to spread: the batch's row count is all that changes.
    auto kept = delta::kernel::filter_data(batch, mask);
    if (!kept.ok()) return arrow::Future<std::shared_ptr<arrow::RecordBatch>>::MakeFinished(kept.status());
    return arrow::Future<std::shared_ptr<arrow::RecordBatch>>::MakeFinished(kept->record_batch());
  }
  std::vector<arrow::Future<std::shared_ptr<arrow::Array>>> columns;
  columns.reserve(static_cast<std::size_t>(batch->num_columns()));
  for (const auto& column : batch->columns()) {
    // Each task holds its own references to the column and the mask, so the caller may drop the
    // batch meanwhile.
    columns.push_back(arrow::DeferNotOk(pool->Submit([column, mask]() -> arrow::Result<std::shared_ptr<arrow::Array>> {
      ARROW_ASSIGN_OR_RAISE(auto kept, delta::kernel::filter_data(column, mask));
      return kept.make_array();
    })));
  }
  return arrow::All(std::move(columns))
      .Then([schema = batch->schema()](const std::vector<arrow::Result<std::shared_ptr<arrow::Array>>>& results)
                -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
        arrow::ArrayVector out;
        out.reserve(results.size());
        for (const auto& r : results) {
          // The first failed column, in column order, fails the whole batch.
          ARROW_RETURN_NOT_OK(r.status());
          out.push_back(*r);
        }
        // One mask filters every column, so the first result's length stands for all: 4 rows with
        // 3 kept give 3.
        const std::int64_t rows = out.front()->length();
        return arrow::RecordBatch::Make(schema, rows, std::move(out));
      });
}

}  // namespace quorvel::query_engine
