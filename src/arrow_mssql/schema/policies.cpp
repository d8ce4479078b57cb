/*
 * Turns each policy value into the text that telemetry shows. Policies with a length use a switch
 * and print it where it applies; enums with several values index a table of names.
 */
#include "arrow_mssql/schema/policies.hpp"

#include <format>

namespace quorvel::arrow_mssql {

// The length is printed only for NVarChar, so nvarchar(4000) gives "NVarChar(4000)". The final
// return serves a kind outside the enumerators.
std::string debug_text(const StringPolicy& p) {
  switch (p.kind) {
    case StringPolicy::Kind::NVarCharMax: return "NVarCharMax";
    case StringPolicy::Kind::NVarChar: return std::format("NVarChar({})", p.length);
    case StringPolicy::Kind::ObservedNVarChar: return "ObservedNVarChar";
  }
  return {};
}
std::string debug_text(const BinaryPolicy& p) {
  switch (p.kind) {
    case BinaryPolicy::Kind::VarBinaryMax: return "VarBinaryMax";
    case BinaryPolicy::Kind::VarBinary: return std::format("VarBinary({})", p.length);
    case BinaryPolicy::Kind::ObservedVarBinary: return "ObservedVarBinary";
  }
  return {};
}
// The enumerator's value is the index, so the names must keep the enum's order, and a new
// enumerator needs an entry here or the read runs past the array. The same holds for the other
// tables below.
std::string debug_text(TimezonePolicy p) {
  constexpr const char* k[] = {"Reject", "DateTimeOffset", "NormalizeUtcDateTime2"};
  return k[static_cast<int>(p)];
}
std::string debug_text(NanosecondPolicy p) {
  constexpr const char* k[] = {"RejectNon100ns", "RoundTo100ns", "TruncateTo100ns"};
  return k[static_cast<int>(p)];
}
std::string debug_text(UInt64Policy p) {
  constexpr const char* k[] = {"Reject", "Decimal20_0", "CheckedBigInt"};
  return k[static_cast<int>(p)];
}
std::string debug_text(DecimalPolicy p) {
  constexpr const char* k[] = {"RejectNegativeScale", "NormalizeNegativeScale"};
  return k[static_cast<int>(p)];
}
std::string debug_text(Decimal256Policy p) {
  constexpr const char* k[] = {"CheckedDowncast", "Reject"};
  return k[static_cast<int>(p)];
}
// With a single enumerator the argument isn't read; a second one would need a lookup.
std::string debug_text(FloatPolicy) { return "RejectNonFinite"; }
std::string debug_text(Date64Policy p) {
  constexpr const char* k[] = {"RejectNonMidnight", "TimestampDateTime2"};
  return k[static_cast<int>(p)];
}
std::string debug_text(SqlServerVersion) { return "SqlServer2016"; }

}  // namespace quorvel::arrow_mssql
