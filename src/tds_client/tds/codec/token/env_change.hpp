/*
 * Models the environment changes a server reports in a reply. EnvChangeToken wraps a variant with
 * one alternative per change shape, and readers pick it apart through get_if or take a short label
 * from kind_name. EnvChangeType names the type codes, which survive in the record only in the
 * Ignored alternative.
 */
#pragma once
// ENVCHANGE token records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tds_client/tds/codec/type_info.hpp"

namespace quorvel::tds {

enum class EnvChangeType : std::uint8_t {
  Database = 1,
  Language = 2,
  CharacterSet = 3,
  PacketSize = 4,
  UnicodeDataSortingLid = 5,
  UnicodeDataSortingCfl = 6,
  SqlCollation = 7,
  BeginTransaction = 8,
  CommitTransaction = 9,
  RollbackTransaction = 10,
  EnlistDtcTransaction = 11,
  DefectTransaction = 12,
  Rtls = 13,
  PromoteTransaction = 15,
  TransactionManagerAddress = 16,
  TransactionEnded = 17,
  ResetConnection = 18,
  UserName = 19,
  Routing = 20,
};
std::string_view env_change_type_name(EnvChangeType t);  // "database", "packet_size", ...

struct EnvChangeToken {
  // The trailing underscore is there because new is a C++ keyword.
  struct Database { std::string new_, old; };
  struct PacketSize { std::uint32_t new_ = 0, old = 0; };
  // Old comes first here, unlike in Database and PacketSize, so positional initialisers must not
  // be copied between them.
  struct SqlCollation { std::optional<Collation> old, new_; };
  struct BeginTransaction { std::uint64_t descriptor = 0; };
  struct CommitTransaction {};
  struct RollbackTransaction {};
  struct DefectTransaction {};
  struct Routing { std::string host; std::uint16_t port = 0; };
  struct ChangeMirror { std::string name; };
  // Keeps the type code, since nothing else in this alternative tells which change it was.
  struct Ignored { EnvChangeType type; };
  std::variant<Database, PacketSize, SqlCollation, BeginTransaction, CommitTransaction, RollbackTransaction,
               DefectTransaction, Routing, ChangeMirror, Ignored>
      value;

  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  std::string_view kind_name() const;  // env_change_kind of the telemetry
};

}  // namespace quorvel::tds
