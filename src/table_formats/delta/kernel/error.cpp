/*
 * Gives each error kind a fixed lower-case name, returned as a string literal that the caller must
 * not free.
 */
#include "table_formats/delta/kernel/error.hpp"

namespace quorvel::delta::kernel {

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "not_found";
        case ErrorKind::InvalidLog: return "invalid_log";
        case ErrorKind::Unsupported: return "unsupported";
        case ErrorKind::Io: return "io";
        case ErrorKind::ReadSetup: return "read_setup";
        case ErrorKind::Checksum: return "checksum";
        case ErrorKind::InvalidArgument: return "invalid_argument";
        case ErrorKind::Schema: return "schema";
        case ErrorKind::Expression: return "expression";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace quorvel::delta::kernel
