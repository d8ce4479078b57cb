/*
 * Defines the choices for mapping Arrow types to SQL Server types and bundles them in
 * SchemaPolicyOptions. String and binary policies pair a kind with a length; the others are plain
 * enums, and debug_text indexes its name tables with the values of those that have more than one
 * enumerator, so their order matters.
 */
#pragma once
// The nine type policies of one output. Text forms are the debug forms telemetry records.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::arrow_mssql {

// Build values through the factories: those for kinds without a length set it to 0, so two such
// values compare equal. Equality covers both members, so nvarchar(10) differs from nvarchar(20).
struct StringPolicy {
  enum class Kind : std::uint8_t { NVarCharMax, NVarChar, ObservedNVarChar };
  Kind kind = Kind::NVarCharMax;
  std::size_t length = 0;  // NVarChar only, at least 1
  static constexpr StringPolicy nvarchar_max() noexcept { return {Kind::NVarCharMax, 0}; }
  // n is stored as given; keeping it at 1 or more is up to the caller.
  static constexpr StringPolicy nvarchar(std::size_t n) noexcept { return {Kind::NVarChar, n}; }
  static constexpr StringPolicy observed() noexcept { return {Kind::ObservedNVarChar, 0}; }
  friend bool operator==(const StringPolicy&, const StringPolicy&) = default;
};

// Follows the same scheme as StringPolicy: a factory for each kind, and equality over kind and
// length.
struct BinaryPolicy {
  enum class Kind : std::uint8_t { VarBinaryMax, VarBinary, ObservedVarBinary };
  Kind kind = Kind::VarBinaryMax;
  std::size_t length = 0;  // VarBinary only, at least 1
  static constexpr BinaryPolicy varbinary_max() noexcept { return {Kind::VarBinaryMax, 0}; }
  static constexpr BinaryPolicy varbinary(std::size_t n) noexcept { return {Kind::VarBinary, n}; }
  static constexpr BinaryPolicy observed() noexcept { return {Kind::ObservedVarBinary, 0}; }
  friend bool operator==(const BinaryPolicy&, const BinaryPolicy&) = default;
};

enum class TimezonePolicy : std::uint8_t { Reject, DateTimeOffset, NormalizeUtcDateTime2 };
enum class NanosecondPolicy : std::uint8_t { RejectNon100ns, RoundTo100ns, TruncateTo100ns };
enum class UInt64Policy : std::uint8_t { Reject, Decimal20_0, CheckedBigInt };
enum class DecimalPolicy : std::uint8_t { RejectNegativeScale, NormalizeNegativeScale };
// Starts with CheckedDowncast rather than Reject, so value 0 doesn't mean rejection in every enum
// here.
enum class Decimal256Policy : std::uint8_t { CheckedDowncast, Reject };
enum class FloatPolicy : std::uint8_t { RejectNonFinite };
enum class Date64Policy : std::uint8_t { RejectNonMidnight, TimestampDateTime2 };

// Every policy starts at its first variant, the session's default; schema options change only the
// fields they name.
struct SchemaPolicyOptions {
  // Default construction gives NVarCharMax, and VarBinaryMax below, through the structs' own
  // member initializers.
  StringPolicy string_policy;
  BinaryPolicy binary_policy;
  TimezonePolicy timezone_policy = TimezonePolicy::Reject;
  NanosecondPolicy nanosecond_policy = NanosecondPolicy::RejectNon100ns;
  UInt64Policy uint64_policy = UInt64Policy::Reject;
  DecimalPolicy decimal_policy = DecimalPolicy::RejectNegativeScale;
  Decimal256Policy decimal256_policy = Decimal256Policy::CheckedDowncast;
  FloatPolicy float_policy = FloatPolicy::RejectNonFinite;
  Date64Policy date64_policy = Date64Policy::RejectNonMidnight;
  // Compares all nine policies, lengths included.
  friend bool operator==(const SchemaPolicyOptions&, const SchemaPolicyOptions&) = default;
};

enum class SqlServerVersion : std::uint8_t { SqlServer2016 };
inline constexpr std::uint16_t kCompatibilityLevel = 100;

std::string debug_text(const StringPolicy& p);  // "NVarCharMax", "NVarChar(4000)", "ObservedNVarChar"
std::string debug_text(const BinaryPolicy& p);
std::string debug_text(TimezonePolicy p);
std::string debug_text(NanosecondPolicy p);
std::string debug_text(UInt64Policy p);
std::string debug_text(DecimalPolicy p);
std::string debug_text(Decimal256Policy p);
std::string debug_text(FloatPolicy p);
std::string debug_text(Date64Policy p);
std::string debug_text(SqlServerVersion v);

}  // namespace quorvel::arrow_mssql
