/*
 * Turns a deletion vector descriptor into the list of deleted row positions. read_deletion_vector
 * gets the payload either from the descriptor's own Z85 text or from a byte range in the object
 * store, and decode_deletion_vector_bitmap then picks one of two bitmap layouts by magic number.
 * Stored payloads are checked for size and checksum before decoding, and both kinds are checked
 * against the descriptor's cardinality afterwards. Failures travel back as Error values, mostly
 * prefixed with the vector they concern.
 */
#include "table_formats/delta/kernel/deletion_vector.hpp"

#include <roaring/roaring.h>
#include <roaring/roaring64.h>

#include <array>
#include <memory>

namespace quorvel::delta::kernel {
namespace {

// A character's position is its digit value, so '0' is 0, 'a' is 10 and '#' is 84. Encoding
// indexes this string and decoding inverts it, so its order must not change.
constexpr char kZ85Chars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Inverse of kZ85Chars, with -1 for bytes outside the alphabet. The index goes through unsigned
// char because a plain char may be negative.
constexpr std::array<int8_t, 256> z85_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 85; ++i) t[static_cast<unsigned char>(kZ85Chars[i])] = static_cast<int8_t>(i);
    return t;
}

// Per-byte remainders for the reflected CRC-32 polynomial. Entry 128 shifts down to 1 in seven
// steps and the eighth turns it into 0xEDB88320 itself.
constexpr std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

// Does no bounds check: the caller must guarantee four bytes from `at`. The casts through unsigned
// char keep bytes from 0x80 up from sign-extending into the higher bytes.
uint32_t be32(std::string_view b, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

uint32_t le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// Reads 16 bytes unchecked and puts dashes before bytes 4, 6, 8 and 10, which gives the usual
// 8-4-4-4-12 digits.
std::string uuid_text(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        auto c = static_cast<unsigned char>(bytes[i]);
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct RoaringDeleter {
    void operator()(roaring64_bitmap_t* r) const { roaring64_bitmap_free(r); }
    void operator()(roaring_bitmap_t* r) const { roaring_bitmap_free(r); }
};

// Expects magic and bitmap count in the first 8 bytes, then a 4-byte size before each bitmap.
// Bitmap i holds the low words of the rows whose high word is i, so appending them in turn keeps
// the result ascending.
Result<std::vector<uint64_t>> decode_native(std::string_view data) {
    if (data.size() < 8) return fail(ErrorKind::InvalidLog, "native deletion vector payload is truncated");
    uint32_t count = be32(data, 4);
    size_t pos = 8;
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < count; ++i) {
        // `pos` never passes data.size(), so the subtraction cannot wrap, while `pos + size` on an
        // untrusted size might where size_t is 32 bits.
        if (data.size() - pos < 4) return fail(ErrorKind::InvalidLog, "native deletion vector payload is truncated");
        uint32_t size = be32(data, pos);
        pos += 4;
        if (size > data.size() - pos) return fail(ErrorKind::InvalidLog, "native deletion vector bitmap overruns the payload");
        std::unique_ptr<roaring_bitmap_t, RoaringDeleter> r(roaring_bitmap_portable_deserialize_safe(data.data() + pos, size));
        const char* reason = nullptr;
        if (!r || !roaring_bitmap_internal_validate(r.get(), &reason)) {
            return fail(ErrorKind::InvalidLog, "native deletion vector bitmap is invalid");
        }
        uint64_t n = roaring_bitmap_get_cardinality(r.get());
        // Checked before the vector is allocated: a 100-byte bitmap may claim at most 1,638,400
        // rows.
        if (n > static_cast<uint64_t>(size) * 16384) {
            return fail(ErrorKind::InvalidLog, "deletion vector bitmap claims more rows than its size allows");
        }
        std::vector<uint32_t> low(n);
        if (n) roaring_bitmap_to_uint32_array(r.get(), low.data());
        // With i = 1, a low word of 5 becomes row 4294967301.
        for (uint32_t v : low) out.push_back((static_cast<uint64_t>(i) << 32) | v);
        pos += size;
    }
    return out;
}

// An inline vector's text is its whole payload, so messages leave it out.
std::string describe(const DeletionVectorDescriptor& dv) {
    if (dv.storage_type == 'i') return "inline deletion vector";
    return "deletion vector '" + dv.path_or_inline_dv + "'";
}

}  // namespace

// Reads five base-85 digits, most significant first, into four big-endian bytes. The sum is kept
// in 64 bits because five digits reach 4437053124, which is above the 32-bit limit.
Result<std::string> z85_decode(std::string_view text, bool wrap_final_group) {
    static constexpr auto table = z85_table();
    if (text.size() % 5 != 0) {
        return fail(ErrorKind::InvalidLog, "Z85 text length " + std::to_string(text.size()) + " is not a multiple of 5");
    }
    std::string out;
    out.reserve(text.size() / 5 * 4);
    for (size_t i = 0; i < text.size(); i += 5) {
        uint64_t value = 0;
        for (size_t k = 0; k < 5; ++k) {
            int8_t d = table[static_cast<unsigned char>(text[i + k])];
            if (d < 0) return fail(ErrorKind::InvalidLog, "invalid Z85 character at position " + std::to_string(i + k));
            value = value * 85 + static_cast<uint64_t>(d);
        }
        // Only the last group may wrap. "#####" is 4437053124 and becomes 142085828 here; in an
        // earlier group it is reported as an overflow.
        if (wrap_final_group && i + 5 == text.size()) value &= 0xFFFFFFFFull;
        if (value > 0xFFFFFFFFull) return fail(ErrorKind::InvalidLog, "Z85 group at position " + std::to_string(i) + " overflows");
        out += static_cast<char>((value >> 24) & 0xFF);
        out += static_cast<char>((value >> 16) & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
        out += static_cast<char>(value & 0xFF);
    }
    return out;
}

std::string z85_encode(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t v = be32(bytes, i);
        char group[5];
        // Remainders come out lowest digit first, so the group is filled from its end.
        for (int k = 4; k >= 0; --k) {
            group[k] = kZ85Chars[v % 85];
            v /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

// Starts from all ones and inverts at the end, as the common CRC-32 does; empty input gives 0.
uint32_t crc32(std::string_view bytes) {
    static constexpr auto table = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

Result<std::vector<uint64_t>> decode_deletion_vector_bitmap(std::string_view data) {
    if (data.size() < 4) return fail(ErrorKind::InvalidLog, "deletion vector payload is shorter than its magic number");
    // The native magic is stored big-endian and the portable one little-endian, so the same four
    // bytes are read both ways.
    if (be32(data, 0) == kDeletionVectorNativeMagic) return decode_native(data);
    uint32_t magic = le32(data, 0);
    if (magic != kDeletionVectorMagic) {
        return fail(ErrorKind::InvalidLog, "deletion vector payload has magic number " + std::to_string(magic) +
                                               ", expected " + std::to_string(kDeletionVectorMagic));
    }
    std::string_view bitmap = data.substr(4);
    size_t needed = roaring64_bitmap_portable_deserialize_size(bitmap.data(), bitmap.size());
    // A result of 0 means no valid bitmap was found. Bytes left over after the bitmap are
    // accepted.
    if (needed == 0 || needed > bitmap.size()) {
        return fail(ErrorKind::InvalidLog, "deletion vector payload is not a valid portable 64-bit RoaringBitmap");
    }
    std::unique_ptr<roaring64_bitmap_t, RoaringDeleter> r(roaring64_bitmap_portable_deserialize_safe(bitmap.data(), bitmap.size()));
    const char* reason = nullptr;
    // Deserializing keeps reads within the buffer but does not prove the containers well formed;
    // this check does, and the ascending, distinct output depends on it.
    if (!r || !roaring64_bitmap_internal_validate(r.get(), &reason)) {
        return fail(ErrorKind::InvalidLog, std::string("deletion vector bitmap is invalid") + (reason ? std::string(": ") + reason : ""));
    }
    uint64_t n = roaring64_bitmap_get_cardinality(r.get());
    // Each stored value takes at least one bit of the payload, except in run containers, whose
    // runs may cover at most 2^16 values per 4 bytes: bound the allocation by that.
    if (n > static_cast<uint64_t>(bitmap.size()) * 16384) {
        return fail(ErrorKind::InvalidLog, "deletion vector bitmap claims more rows than its size allows");
    }
    std::vector<uint64_t> out(n);
    if (n) roaring64_bitmap_to_uint64_array(r.get(), out.data());
    return out;
}

// For 'u' the last 20 characters are a Z85 UUID of 16 bytes and anything before them is a
// directory: "ab" plus the UUID gives "ab/deletion_vector_<uuid>.bin".
Result<Url> deletion_vector_url(const DeletionVectorDescriptor& dv, const Url& table_root) {
    if (dv.storage_type == 'p') return table_root.join(dv.path_or_inline_dv);
    if (dv.storage_type != 'u') {
        return fail(ErrorKind::InvalidArgument, std::string("deletion vector of storage type '") + dv.storage_type + "' has no file");
    }
    const std::string& s = dv.path_or_inline_dv;
    // Must come before the subtractions below, which would wrap on a shorter string.
    if (s.size() < 20) return fail(ErrorKind::InvalidLog, "deletion vector path '" + s + "' is shorter than a Z85 UUID");
    auto uuid = z85_decode(std::string_view(s).substr(s.size() - 20));
    if (!uuid) return std::unexpected(uuid.error().context("deletion vector path '" + s + "'"));
    std::string prefix = s.substr(0, s.size() - 20);
    std::string rel = (prefix.empty() ? "" : prefix + "/") + "deletion_vector_" + uuid_text(*uuid) + ".bin";
    // The prefix is one directory name below the table root, never a URL or a way out of it.
    if (prefix.find_first_of("/\\:%?#") != std::string::npos || prefix == "." || prefix == "..") {
        return fail(ErrorKind::InvalidLog, "deletion vector path '" + s + "' has a prefix that is not a directory name");
    }
    return table_root.join(rel);
}

Result<std::vector<uint64_t>> read_deletion_vector(const Engine& engine, const DeletionVectorDescriptor& dv) {
    // The sign checks come before the casts to unsigned types, where -1 would turn into a huge
    // offset or size.
    if (dv.offset && *dv.offset < 0) return fail(ErrorKind::InvalidLog, describe(dv) + " has a negative offset");
    if (dv.size_in_bytes < 0) return fail(ErrorKind::InvalidLog, describe(dv) + " has a negative sizeInBytes");
    if (dv.cardinality < 0) return fail(ErrorKind::InvalidLog, describe(dv) + " has a negative cardinality");
    std::string data;
    std::string where;
    if (dv.storage_type == 'i') {
        // For a size of 41 the text is 55 characters and decodes to 44 bytes. As 41 is not a
        // multiple of 4, the last group may wrap, and the 3 padding bytes are cut off below.
        auto raw = z85_decode(dv.path_or_inline_dv, dv.size_in_bytes % 4 != 0);
        if (!raw) return std::unexpected(raw.error().context(describe(dv)));
        if (static_cast<size_t>(dv.size_in_bytes) > raw->size()) {
            return fail(ErrorKind::InvalidLog, "inline deletion vector is shorter than its sizeInBytes " + std::to_string(dv.size_in_bytes));
        }
        data = raw->substr(0, static_cast<size_t>(dv.size_in_bytes));
        where = "inline deletion vector";
    } else if (dv.storage_type == 'u' || dv.storage_type == 'p') {
        auto url = deletion_vector_url(dv, engine.table_root);
        if (!url) return std::unexpected(url.error());
        auto key = engine.store->key_for(*url);
        if (!key) return std::unexpected(key.error());
        where = "deletion vector file " + *key;
        uint64_t offset = static_cast<uint64_t>(dv.offset.value_or(0));  // absent means 0
        uint64_t size = static_cast<uint64_t>(dv.size_in_bytes);
        // The 8 extra bytes are the big-endian size before the payload and the CRC-32 after it.
        // For a 34-byte payload, 42 bytes are read, with the payload at 4 and the checksum at 38.
        auto stored = engine.store->read_range(*key, offset, size + 8);
        if (!stored) return std::unexpected(stored.error().context("reading " + where));
        uint32_t stored_size = be32(*stored, 0);
        if (stored_size != size) {
            return fail(ErrorKind::InvalidLog, where + " at offset " + std::to_string(offset) + " holds " +
                                                   std::to_string(stored_size) + " bytes, the descriptor says " +
                                                   std::to_string(size));
        }
        data = stored->substr(4, size);
        uint32_t expected = be32(*stored, 4 + size);
        // Covers the payload with its magic number, but not the size field.
        uint32_t actual = crc32(data);
        if (expected != actual) {
            return fail(ErrorKind::Checksum, "checksum mismatch in " + where + " at offset " + std::to_string(offset) +
                                                 ": stored CRC-32 " + std::to_string(expected) + ", computed " +
                                                 std::to_string(actual));
        }
    } else {
        return fail(ErrorKind::InvalidLog, std::string("unknown deletion vector storage type '") + dv.storage_type + "'");
    }
    auto rows = decode_deletion_vector_bitmap(data);
    if (!rows) return std::unexpected(rows.error().context(where));
    // Catches a payload that decodes well but does not belong to this descriptor.
    if (rows->size() != static_cast<uint64_t>(dv.cardinality)) {
        return fail(ErrorKind::InvalidLog, where + " holds " + std::to_string(rows->size()) +
                                               " rows but its descriptor's cardinality is " + std::to_string(dv.cardinality));
    }
    return rows;
}

}  // namespace quorvel::delta::kernel
