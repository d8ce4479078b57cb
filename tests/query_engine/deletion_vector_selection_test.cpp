/*
 * Checks how a selection built from deleted row positions answers for a file's rows, as keep masks
 * (true means keep) or as offsets of deleted rows. A selection is read either sequentially, where
 * each batch starts where the last ended, or by original row position; the first call fixes the
 * mode. Finishing ends both modes, but only sequential or untouched selections must have covered
 * every deleted position.
 */
#include <gtest/gtest.h>

#include "table_formats/delta/deletion_vector/selection.hpp"

namespace quorvel::delta {
namespace {

const ScanFileLabels kLabels{"src", "/t", "part-0.parquet", 3};

// The expected text sits in the error's source; an error without one gives an empty string, so the
// comparison fails instead of dereferencing null.
std::string message(const report::CoreError& e) { return e.source() ? std::string(e.source()->display()) : ""; }

TEST(DeletionVectorSelection, SequentialBatchesCoverPositionsInOrder) {
  // Position 2 is given twice but kept once, so it cannot be counted twice.
  DeletionVectorSelection s({2, 2, 5});
  EXPECT_EQ(s.deleted(), (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(*s.next_batch_mask(3, kLabels), (std::vector<bool>{true, true, false}));
  // This batch covers rows 3 to 6, so deleted row 5 is its third entry.
  EXPECT_EQ(*s.next_batch_mask(4, kLabels), (std::vector<bool>{true, true, false, true}));
  EXPECT_TRUE(s.finish(kLabels).has_value());
}

TEST(DeletionVectorSelection, FinishCountsPositionsNeverCovered) {
  DeletionVectorSelection s({2, 5});
  // Covers rows 0 to 3, which leaves position 5 as the one unconsumed entry.
  ASSERT_TRUE(s.next_batch_mask(4, kLabels).has_value());
  auto done = s.finish(kLabels);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(message(done.error()), "selection vector has 1 unconsumed entries after file completion (deleted row indexes)");
  const auto* dv = done.error().get_if<report::CoreError::DeltaScanDeletionVector>();
  ASSERT_NE(dv, nullptr);
  EXPECT_EQ(dv->phase, report::DeletionVectorPhase::SelectionVectorLengthMismatch);
  EXPECT_EQ(dv->path, "part-0.parquet");
  // Any call after finish fails, finish itself having completed the selection.
  EXPECT_EQ(message(s.next_batch_mask(1, kLabels).error()), "deletion-vector selection was consumed after file completion");
}

TEST(DeletionVectorSelection, LookupByOriginalRowIndexFallsBackToSearchWhenPositionsGoBack) {
  DeletionVectorSelection s({2, 5});
  EXPECT_EQ(*s.mask_for_row_indexes({0, 2, 2, 7}, kLabels), (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(*s.mask_for_row_indexes({5}, kLabels), (std::vector<bool>{false}));
  // Row 2 lies behind the 5 already looked up, and the order also falls within this call.
  EXPECT_EQ(*s.mask_for_row_indexes({3, 2}, kLabels), (std::vector<bool>{true, false}));
  // Positions never asked about (skipped row groups) are no fault in this mode.
  EXPECT_TRUE(s.finish(kLabels).has_value());
  EXPECT_EQ(message(s.mask_for_row_indexes({1}, kLabels).error()), "deletion-vector selection was queried after file completion");
}

TEST(DeletionVectorSelection, ModesExcludeEachOther) {
  DeletionVectorSelection a({1});
  ASSERT_TRUE(a.next_batch_mask(1, kLabels).has_value());
  EXPECT_EQ(message(a.mask_for_row_indexes({0}, kLabels).error()),
            "cannot query deletion-vector selection by original row index after sequential consumption");
  DeletionVectorSelection b({1});
  // Even a lookup of no rows settles the mode.
  ASSERT_TRUE(b.mask_for_row_indexes({}, kLabels).has_value());
  EXPECT_EQ(message(b.next_batch_mask(1, kLabels).error()),
            "cannot consume deletion-vector selection sequentially after original row-index lookup");
}

TEST(DeletionVectorSelection, UntouchedSelectionMustBeEmptyToFinish) {
  DeletionVectorSelection empty({});
  EXPECT_EQ(*empty.next_batch_mask(2, kLabels), (std::vector<bool>{true, true}));
  EXPECT_TRUE(empty.finish(kLabels).has_value());
  DeletionVectorSelection fresh({0});
  EXPECT_FALSE(fresh.finish(kLabels).has_value());
}

}  // namespace
}  // namespace quorvel::delta

namespace quorvel::delta {
namespace {

TEST(DeletionVectorSelection, OffsetFormsAgreeWithMasks) {
  DeletionVectorSelection sequential({2, 5, 9});
  EXPECT_EQ(*sequential.next_batch_deletions(3, kLabels), (std::vector<std::uint32_t>{2}));
  // Offsets count from the batch's start: row 5 in a batch starting at 3 gives 2.
  EXPECT_EQ(*sequential.next_batch_deletions(4, kLabels), (std::vector<std::uint32_t>{2}));
  EXPECT_FALSE(sequential.finish(kLabels).has_value());  // 9 never covered
  DeletionVectorSelection runs({2, 5, 9});
  // The arguments are first row and row count: rows 4 to 9 hold 5 and 9, at offsets 1 and 5.
  EXPECT_EQ(*runs.deleted_in_rows(4, 6, kLabels), (std::vector<std::uint32_t>{1, 5}));  // skipped rows 0..3
  EXPECT_EQ(*runs.deleted_in_rows(0, 3, kLabels), (std::vector<std::uint32_t>{2}));     // going back
  EXPECT_EQ(*runs.mask_for_row_indexes({5, 6}, kLabels), (std::vector<bool>{false, true}));
  // Reading by row range counts as lookup by position, so sequential reading is refused and
  // finishing asks for no full coverage.
  EXPECT_FALSE(runs.next_batch_deletions(1, kLabels).has_value());
  EXPECT_TRUE(runs.finish(kLabels).has_value());
}

}  // namespace
}  // namespace quorvel::delta
