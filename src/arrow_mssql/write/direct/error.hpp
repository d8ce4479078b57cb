#pragma once
// Failures of the direct encoder before they are wrapped into the writer's error type: a value the
// planned column cannot take (with its row and column), or a broken invariant of the encoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "report/vocabulary.hpp"

namespace quorvel::arrow_mssql::direct {

using DirectCode = report::DiagnosticCode;

struct DirectField {
    std::size_t index = 0;
    std::string name;
    bool operator==(const DirectField&) const = default;
};

struct DirectError {
    bool value_error = false;  // ValueConversion; otherwise DirectEncoding
    DirectCode code = DirectCode::DirectEncodingInvalidPayload;
    std::string message;
    std::optional<std::size_t> row;
    std::optional<DirectField> field;
    bool operator==(const DirectError&) const = default;
};

inline DirectError invalid_payload(std::string message) {
    return DirectError{false, DirectCode::DirectEncodingInvalidPayload, std::move(message), std::nullopt, std::nullopt};
}

}  // namespace quorvel::arrow_mssql::direct
