/*
 * Collects the relations a parsed SELECT names and the CTE names it defines. The walk recurses
 * between query nodes, expressions and table references, with a stack of visible CTE names so that
 * a bare name meaning a CTE is not reported as a relation. Whether a name was quoted is read from
 * the tokens of the SQL text, which must therefore be the text the statement was parsed from.
 * Anything the walk cannot classify is thrown, and the entry points turn that into an error text
 * or a plain yes or no.
 */
#include "orchestrator/session/registry/derived/table_references.hpp"

#include <algorithm>
#include <array>
#include <format>
#include <optional>

#include <duckdb.hpp>
#include <duckdb/parser/common_table_expression_info.hpp>
#include <duckdb/parser/expression/function_expression.hpp>
#include <duckdb/parser/expression/subquery_expression.hpp>
#include <duckdb/parser/parsed_expression_iterator.hpp>
#include <duckdb/parser/parser.hpp>
#include <duckdb/parser/query_node/list.hpp>
#include <duckdb/parser/statement/select_statement.hpp>
#include <duckdb/parser/tableref/list.hpp>

#include "report/source_names.hpp"
#include "orchestrator/session/table.hpp"

namespace quorvel::orchestrator::derived {
namespace {

// Table functions that produce rows from their arguments alone and can read no table.
constexpr std::array<std::string_view, 3> kSelfContainedTableFunctions = {"range", "generate_series", "unnest"};

// Folds only A to Z; the bytes of other UTF-8 characters pass through, so "ÄB" gives "Äb".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Thrown inside the walk for a reference it cannot classify; caught at the entry point.
struct Unclassifiable {
  std::string message;
};
// Being a subtype, it is reported like any other Unclassifiable by collect_table_references, while
// holds_data_modifying_query can still tell it apart.
struct DataModifying : Unclassifiable {};

struct Word {
  std::string value;  // unquoted spelling
  bool quoted = false;
};

class Walker {
 public:
  // Keeps a view of the text, which must outlive the walker. Token starts are byte offsets into
  // it.
  explicit Walker(std::string_view text) : text_(text), tokens_(duckdb::Parser::Tokenize(std::string(text))) {}

  CollectedReferences run(duckdb::SQLStatement& statement) {
    if (statement.type != duckdb::StatementType::SELECT_STATEMENT) {
      throw Unclassifiable{std::format("cannot collect table references of a {} statement",
                                       duckdb::StatementTypeToString(statement.type))};
    }
    query(*statement.Cast<duckdb::SelectStatement>().node);
    // Moves the result out, so a walker is good for one run.
    return std::move(out_);
  }

 private:
  void query(duckdb::QueryNode& node) {
    // A frame is pushed even for a query without CTEs, so the pop at the end always matches. A
    // throw skips the pop, but the walker is then abandoned.
    scopes_.emplace_back();
    // In WITH a AS (SELECT 1), b AS (SELECT * FROM a), the frame holds a by the time b is walked,
    // so that a is not reported. In WITH a AS (SELECT * FROM a), the inner a is reported as a
    // relation.
    for (auto& [name, info] : node.cte_map.map) {
      const auto& cte = name.GetIdentifierName();
      out_.cte_names.push_back(cte_text(cte));
      // A CTE body sees the CTEs defined before it, not itself (a recursive body sees itself
      // through its RecursiveCTENode).
      if (info && info->query_node) query(*info->query_node);
      scopes_.back().push_back(cte);
    }
    using T = duckdb::QueryNodeType;
    switch (node.type) {
      case T::SELECT_NODE: {
        auto& select = node.Cast<duckdb::SelectNode>();
        for (auto& e : select.select_list) expression(e);
        if (select.from_table) table(*select.from_table);
        expression(select.where_clause);
        for (auto& e : select.groups.group_expressions) expression(e);
        expression(select.having);
        expression(select.qualify);
        break;
      }
      case T::SET_OPERATION_NODE:
        for (auto& child : node.Cast<duckdb::SetOperationNode>().children) query(*child);
        break;
      case T::RECURSIVE_CTE_NODE: {
        auto& recursive = node.Cast<duckdb::RecursiveCTENode>();
        query(*recursive.left);
        // Only the right side is the recursive step, so the name becomes visible after the left
        // side. The same name on the left means a table or an outer CTE.
        scopes_.push_back({recursive.ctename.GetIdentifierName()});
        query(*recursive.right);
        for (auto& e : recursive.key_targets) expression(e);
        scopes_.pop_back();
        break;
      }
      case T::CTE_NODE: {
        auto& cte = node.Cast<duckdb::CTENode>();
        out_.cte_names.push_back(cte_text(cte.ctename.GetIdentifierName()));
        if (cte.query) query(*cte.query);
        // Pushed after the definition is walked, so only the child query sees the name.
        scopes_.push_back({cte.ctename.GetIdentifierName()});
        if (cte.child) query(*cte.child);
        scopes_.pop_back();
        break;
      }
      default:
        // Every node kind without a case above counts as a data change, so a new kind of query
        // node is refused until it is handled here.
        throw DataModifying{{"cannot collect table references of a data-modifying query"}};
    }
    // ORDER BY, LIMIT and DISTINCT ON can hold subqueries as well. They are walked before the
    // frame is popped because they may name this query's CTEs.
    duckdb::ParsedExpressionIterator::EnumerateQueryNodeModifiers(
        node, [&](duckdb::unique_ptr<duckdb::ParsedExpression>& e) { expression(e); });
    scopes_.pop_back();
  }

  void expression(duckdb::unique_ptr<duckdb::ParsedExpression>& e) {
    if (e) expression(*e);
  }

  void expression(duckdb::ParsedExpression& e) {
    if (e.GetExpressionClass() == duckdb::ExpressionClass::SUBQUERY) {
      // The inner query needs its own call: enumerating the children below yields expressions,
      // such as x in x IN (SELECT ...), and not the query.
      auto& subquery = e.Cast<duckdb::SubqueryExpression>().SubqueryMutable();
      if (subquery && subquery->node) query(*subquery->node);
    }
    duckdb::ParsedExpressionIterator::EnumerateChildren(
        e, [&](duckdb::ParsedExpression& child) { expression(child); });
  }

  void table(duckdb::TableRef& ref) {
    using T = duckdb::TableReferenceType;
    switch (ref.type) {
      case T::BASE_TABLE: {
        auto& base = ref.Cast<duckdb::BaseTableRef>();
        // An AT clause carries an expression, which is walked like any other.
        if (base.at_clause) expression(base.at_clause->ExpressionMutable());
        reference(base.GetQualifiedName(), ref.query_location);
        break;
      }
      case T::JOIN: {
        auto& join = ref.Cast<duckdb::JoinRef>();
        table(*join.left);
        table(*join.right);
        expression(join.condition);
        for (auto& e : join.duplicate_eliminated_columns) expression(e);
        expression(join.ranking_expression);
        break;
      }
      case T::SUBQUERY: {
        auto& subquery = ref.Cast<duckdb::SubqueryRef>().subquery;
        if (subquery && subquery->node) query(*subquery->node);
        break;
      }
      case T::TABLE_FUNCTION: {
        auto& function_ref = ref.Cast<duckdb::TableFunctionRef>();
        if (!function_ref.function ||
            function_ref.function->GetExpressionClass() != duckdb::ExpressionClass::FUNCTION) {
          throw Unclassifiable{"cannot classify a table function reference"};
        }
        const auto& name = function_ref.function->Cast<duckdb::FunctionExpression>().GetQualifiedName().Name();
        const auto lower = ascii_lower(name.GetIdentifierName());
        // Other functions stop the walk instead of being skipped. query_table('t'), for example,
        // reads a table named only in a string, and leaving it out would make the lineage look
        // complete.
        if (std::ranges::find(kSelfContainedTableFunctions, lower) == kSelfContainedTableFunctions.end()) {
          throw Unclassifiable{std::format("table function `{}` may read tables that lineage cannot name", lower)};
        }
        // The arguments can hold subqueries that read tables, as in unnest((SELECT ...)).
        expression(*function_ref.function);
        if (function_ref.subquery && function_ref.subquery->node) query(*function_ref.subquery->node);
        break;
      }
      case T::EXPRESSION_LIST:
        for (auto& row : ref.Cast<duckdb::ExpressionListRef>().values) {
          for (auto& e : row) expression(e);
        }
        break;
      case T::PIVOT: {
        auto& pivot = ref.Cast<duckdb::PivotRef>();
        if (pivot.source) table(*pivot.source);
        for (auto& e : pivot.aggregates) expression(e);
        for (auto& column : pivot.pivots) {
          for (auto& e : column.pivot_expressions) expression(e);
          for (auto& entry : column.entries) expression(entry.expr);
          // The values to pivot on may come from a query, which can read tables of its own.
          if (column.subquery) query(*column.subquery);
        }
        break;
      }
      case T::SHOW_REF: {
        auto& show = ref.Cast<duckdb::ShowRef>();
        if (show.query) query(*show.query);
        // Both the query and the name are optional here, so each is tested on its own.
        if (!show.qualified_name.Name().empty()) reference(show.qualified_name, duckdb::QueryLocation());
        break;
      }
      case T::EMPTY_FROM:
        break;
      default:
        throw Unclassifiable{"cannot classify a table reference of this kind"};
    }
  }

  // Searches every frame, because an inner query also sees the CTEs of the queries around it.
  bool cte_in_scope(const std::string& name) const {
    return std::ranges::any_of(scopes_, [&](const auto& frame) {
      return std::ranges::any_of(frame, [&](const std::string& cte) { return report::names_equal(cte, name); });
    });
  }

  void reference(const duckdb::QualifiedName& qualified, duckdb::QueryLocation location) {
    const auto& path = qualified.Path();
    // At most catalog, schema and table. Longer paths are refused, not cut short.
    if (path.empty() || path.size() > 3) {
      throw Unclassifiable{std::format("table reference with {} name parts", path.size())};
    }
    TableReference result;
    for (const auto& part : path) result.parts.push_back(part.GetIdentifierName());
    // Only a bare name can mean a CTE: with a CTE a in scope, "main.a" is still reported as a
    // relation.
    if (result.parts.size() == 1 && cte_in_scope(result.parts.front())) return;
    const auto words = words_at(location, path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
      // The quoted spelling is kept only when the word found in the text equals the parsed part,
      // which guards against a location that points elsewhere. For "Sales".Orders the normalised
      // parts are Sales and orders; without a match a part is folded to lower case.
      const bool quoted = words && (*words)[i].quoted && (*words)[i].value == result.parts[i];
      result.normalised.push_back(quoted ? result.parts[i] : ascii_lower(result.parts[i]));
    }
    out_.relations.push_back(std::move(result));
  }

  // The word starting at a token: a quoted identifier ("" escapes a quote) or a bare word.
  std::optional<Word> word_at(std::size_t start) const {
    if (start >= text_.size()) return std::nullopt;
    Word word;
    if (text_[start] == '"') {
      word.quoted = true;
      for (std::size_t i = start + 1; i < text_.size(); ++i) {
        if (text_[i] != '"') {
          word.value.push_back(text_[i]);
        } else if (i + 1 < text_.size() && text_[i + 1] == '"') {
          word.value.push_back('"');
          ++i;
        } else {
          return word;
        }
      }
      // The text ended before the closing quote, so there is no word.
      return std::nullopt;
    }
    for (std::size_t i = start; i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      // OR with 0x20 maps upper-case letters onto lower-case ones, so one range test covers both.
      // Bytes from 0x80 up are accepted first, which keeps UTF-8 names whole.
      if (!(c >= 0x80 || c == '_' || c == '$' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) break;
      word.value.push_back(text_[i]);
    }
    if (word.value.empty()) return std::nullopt;
    return word;
  }

  static bool is_word_token(const duckdb::SimplifiedToken& t) {
    // Keywords count as words because DuckDB accepts many of them as table names, and the
    // tokenizer marks those as keywords.
    return t.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_IDENTIFIER ||
           t.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_KEYWORD;
  }

  // The first `count` identifier words of the reference at `location`, if the tokens there hold them.
  std::optional<std::vector<Word>> words_at(duckdb::QueryLocation location, std::size_t count) const {
    if (location.offset == duckdb::QueryLocation::INVALID_OFFSET) return std::nullopt;
    // A location without a length is searched to the end of the text; the word count then ends the
    // search.
    const std::size_t end = location.length > 0 ? std::size_t{location.offset} + location.length : text_.size();
    std::vector<Word> words;
    for (const auto& token : tokens_) {
      // Skipping here and breaking below both rely on the tokens being in ascending order of
      // start.
      if (token.start < location.offset) continue;
      if (token.start >= end || words.size() == count) break;
      if (token.type == duckdb::SimplifiedTokenType::SIMPLIFIED_TOKEN_COMMENT) continue;
      if (!is_word_token(token)) {
        // Dots and comments may stand between the parts of a name. Any other token means the text
        // here is not the expected name, and no words are returned.
        if (text_[token.start] == '.') continue;
        return std::nullopt;
      }
      auto word = word_at(token.start);
      if (!word) return std::nullopt;
      words.push_back(std::move(*word));
    }
    if (words.size() != count) return std::nullopt;
    return words;
  }

  // A CTE name as written where it is defined: the name followed by AS or a column list.
  std::string cte_text(const std::string& name) const {
    // Stops one short of the end because the test looks at the following token.
    for (std::size_t i = 0; i + 1 < tokens_.size(); ++i) {
      if (!is_word_token(tokens_[i])) continue;
      const auto word = word_at(tokens_[i].start);
      // Compared byte for byte, since the parsed name keeps the spelling of the text.
      if (!word || word->value != name) continue;
      const auto next = word_at(tokens_[i + 1].start);
      const bool defines = text_[tokens_[i + 1].start] == '(' || (next && !next->quoted && report::names_equal(next->value, "as"));
      // The first matching place decides: WITH "Big" AS gives Big, while WITH Big AS gives big.
      if (defines) return word->quoted ? name : ascii_lower(name);
    }
    return ascii_lower(name);
  }

  std::string_view text_;
  duckdb::vector<duckdb::SimplifiedToken> tokens_;
  // The innermost query's frame is last; a frame grows as its CTEs are walked.
  std::vector<std::vector<std::string>> scopes_;
  CollectedReferences out_;
};

}  // namespace

std::string TableReference::text() const {
  std::string out;
  for (const auto& part : normalised) {
    // Parts are joined without quoting, so a part that itself contains a dot looks like two parts
    // in the result.
    if (!out.empty()) out.push_back('.');
    out += part;
  }
  return out;
}

std::expected<CollectedReferences, std::string> collect_table_references(duckdb::SQLStatement& statement,
                                                                         std::string_view text) {
  try {
    // Unclassifiable does not derive from std::exception, so it needs its own handler below.
    return Walker(text).run(statement);
  } catch (const Unclassifiable& e) {
    return std::unexpected(e.message);
  } catch (const std::exception& e) {
    return std::unexpected(duckdb::ErrorData(e).Message());
  }
}

bool holds_data_modifying_query(duckdb::SQLStatement& statement) {
  try {
    // The collected names are thrown away; only the kind of exception matters.
    Walker(statement.query).run(statement);
  } catch (const DataModifying&) {
    return true;
  } catch (...) {
  }
  // Reached by a completed walk and by any other failure alike. The failure is not reported here,
  // so the caller goes on to the engine's own checks.
  return false;
}

}  // namespace quorvel::orchestrator::derived
