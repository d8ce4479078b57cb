#pragma once
// Deletion vectors: descriptors (inline Z85, UUID-relative path, absolute path), the stored
// payload (size, checksum, magic) and the portable 64-bit RoaringBitmap inside it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/object_store.hpp"

namespace quorvel::delta::kernel {

// Z85 (ZeroMQ base85). The text length must be a multiple of 5. Inline deletion vectors whose
// size is not a multiple of 4 end in a group that was computed with 32-bit wrap-around by their
// writers; wrap_final_group accepts that group (only its leading bytes are meaningful).
Result<std::string> z85_decode(std::string_view text, bool wrap_final_group = false);
std::string z85_encode(std::string_view bytes);  // length must be a multiple of 4

uint32_t crc32(std::string_view bytes);

inline constexpr uint32_t kDeletionVectorMagic = 1681511377;
// The older native layout (big-endian magic, bitmap count, then sized 32-bit bitmaps whose index
// is the high word); the protocol document's inline example uses it.
inline constexpr uint32_t kDeletionVectorNativeMagic = 1681511376;

// Magic number followed by a portable 64-bit RoaringBitmap (or the native layout): the row
// positions, ascending.
Result<std::vector<uint64_t>> decode_deletion_vector_bitmap(std::string_view data);

// Where a stored vector lives: "<root>/<prefix>/deletion_vector_<uuid>.bin" for 'u', the path
// itself for 'p'. Inline vectors have no file.
Result<Url> deletion_vector_url(const DeletionVectorDescriptor& dv, const Url& table_root);

// The deleted row positions of one logical file, ascending and without duplicates. Checks the
// stored size, the CRC-32, the magic number and the descriptor's cardinality.
Result<std::vector<uint64_t>> read_deletion_vector(const Engine& engine, const DeletionVectorDescriptor& dv);

}  // namespace quorvel::delta::kernel
