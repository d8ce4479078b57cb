#pragma once
// Errors of the Delta log layer: values, never exceptions. Every message names the file or
// object it is about, so a caller can wrap it with its own context and show it as is.
#include <expected>
#include <string>
#include <utility>

namespace quorvel::delta::kernel {

enum class ErrorKind {
    NotFound,         // a file or version that should exist does not
    InvalidLog,       // the log or a checkpoint is malformed or inconsistent
    Unsupported,      // a protocol version, feature or type this reader does not handle
    Io,               // the object store failed
    ReadSetup,        // a data file or its footer could not be opened for reading
    Checksum,         // stored data does not match its checksum
    InvalidArgument,  // the caller asked for something impossible
    Schema,           // a schema that cannot be converted
    Expression,       // an expression that cannot be built or evaluated
};

const char* error_kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind;
    std::string message;

    // Prefixes the message with the outer context ("reading X: <inner>").
    Error context(std::string_view outer) const& {
        return Error{kind, std::string(outer) + ": " + message};
    }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace quorvel::delta::kernel
