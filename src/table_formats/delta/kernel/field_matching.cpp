/*
 * Fits columns read from a Parquet file to the types a table provider expects, in two phases.
 * Planning compares each provider field with the Arrow fields and Parquet nodes of the file,
 * matching by field id and then by name, and recurses through structs, lists and maps to build a
 * tree that says keep, cast or rebuild. Execution walks that tree over the actual arrays, so
 * planning must come first, and the match indexes are positions in the column list given to
 * execution. Both phases report failure as a string in the result, and a field the file lacks
 * becomes an empty match, later filled with nulls.
 */
#include "table_formats/delta/kernel/field_matching.hpp"

#include <arrow/api.h>
#include <arrow/compute/cast.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/schema.h>

#include <charconv>

namespace quorvel::delta::kernel {
namespace {

using arrow::Type;

// The unexpected value converts to any MatchResult, so functions with different value types can
// share this helper.
std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

// A primitive node gives an empty list rather than an error, which callers use to detect absent
// nesting. The pointers are borrowed from the schema tree and must not outlive it.
std::vector<const parquet::schema::Node*> children_of(const parquet::schema::Node& node) {
  std::vector<const parquet::schema::Node*> out;
  if (!node.is_group()) return out;
  const auto& g = static_cast<const parquet::schema::GroupNode&>(node);
  for (int i = 0; i < g.field_count(); ++i) out.push_back(g.field(i).get());
  return out;
}

// Neither the scale nor the count of integer digits may shrink. From (10,2) to (12,4) passes,
// since two digits are added for two more decimals; (10,2) to (11,4) fails, as it would leave 7
// integer digits where the file may use 8.
bool decimal_widening(int fp, int fs, int p, int s) { return s >= fs && p - fp >= s - fs; }

// Requires room for `digits` integer digits in front of the scale. With 10 digits, decimal(12,2)
// passes because 12 - 10 >= 2, while decimal(11,2) does not.
bool int_to_decimal(int digits, const arrow::DataType& to) {
  if (to.id() != Type::DECIMAL128) return false;
  const auto& d = static_cast<const arrow::Decimal128Type&>(to);
  return d.scale() >= 0 && d.precision() - digits >= d.scale();
}

// The file type comes first and the provider type second; swapping them would permit narrowing. A
// true result only allows a cast to be planned: the values themselves are checked when the cast
// runs.
bool permitted_widening(const arrow::DataType& f, const arrow::DataType& p) {
  switch (f.id()) {
    case Type::INT8:
      return p.id() == Type::INT16 || p.id() == Type::INT32 || p.id() == Type::INT64 || p.id() == Type::DOUBLE || int_to_decimal(3, p);
    case Type::INT16:
      return p.id() == Type::INT32 || p.id() == Type::INT64 || p.id() == Type::DOUBLE || int_to_decimal(5, p);
    case Type::INT32:
      return p.id() == Type::INT64 || p.id() == Type::DOUBLE || p.id() == Type::DATE32 || int_to_decimal(10, p);
    case Type::INT64:
      // A plain integer carries no unit, so the cast takes the number as it stands and only a
      // microsecond timestamp is accepted.
      return int_to_decimal(20, p) ||
             (p.id() == Type::TIMESTAMP && static_cast<const arrow::TimestampType&>(p).unit() == arrow::TimeUnit::MICRO);
    case Type::FLOAT:
      return p.id() == Type::DOUBLE;
    // The same values with other offsets (files written with a stored Arrow schema of large or
    // view types): the safe cast only fails where a column exceeds 32-bit offsets.
    case Type::LARGE_STRING:
    case Type::STRING_VIEW:
      return p.id() == Type::STRING;
    case Type::LARGE_BINARY:
    case Type::BINARY_VIEW:
      return p.id() == Type::BINARY;
    case Type::DATE32:
      // A date has no zone, so it widens only to a timestamp without one.
      return p.id() == Type::TIMESTAMP && static_cast<const arrow::TimestampType&>(p).timezone().empty();
    case Type::TIMESTAMP:
      // Unit and zone may both differ. The safe cast still rejects lost precision: 1500 ns read as
      // microseconds is an error, not 1.
      return p.id() == Type::TIMESTAMP;
    case Type::DECIMAL128: {
      if (p.id() != Type::DECIMAL128) return false;
      const auto& a = static_cast<const arrow::Decimal128Type&>(f);
      const auto& b = static_cast<const arrow::Decimal128Type&>(p);
      return decimal_widening(a.precision(), a.scale(), b.precision(), b.scale());
    }
    default:
      return false;
  }
}

// `file_fields` and `nodes` describe the same children by position, so an index found in one is
// used in the other. An id match wins over a name match; an id that no node carries falls through
// to the name, as does a provider field without an id.
MatchResult<std::optional<FieldMatch>> resolve_field(const arrow::Field& provider,
                                                     const std::vector<std::shared_ptr<arrow::Field>>& file_fields,
                                                     const std::vector<const parquet::schema::Node*>& nodes,
                                                     const std::string& path, bool root) {
  auto id = parse_field_id_metadata(provider);
  if (!id) return std::unexpected(id.error());
  if (*id) {
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // A negative node id means that none was set, so a provider id of -1 can't match such nodes
      // by accident.
      if (nodes[i]->field_id() >= 0 && nodes[i]->field_id() == **id) hits.push_back(i);
    }
    // Duplicate ids are an error rather than first-wins, since picking one could silently read the
    // wrong column.
    if (hits.size() > 1) {
      return fail(root ? "multiple Parquet fields matched provider field id " + std::to_string(**id)
                       : "multiple Parquet fields matched provider field id " + std::to_string(**id) + " at '" + path + "'");
    }
    if (hits.size() == 1) {
      const std::size_t at = hits[0];
      if (at >= file_fields.size()) {
        return fail("provider field '" + path + "' matched Parquet field id " + std::to_string(**id) + " without Arrow metadata");
      }
      auto plan = plan_field_reshape(provider, *file_fields[at], *nodes[at], path);
      if (!plan) return std::unexpected(plan.error());
      return std::optional<FieldMatch>(FieldMatch{std::move(*plan), at});
    }
  }
  // The first field with the same name is taken, even if its node carries some other id.
  for (std::size_t i = 0; i < file_fields.size() && i < nodes.size(); ++i) {
    if (file_fields[i]->name() == provider.name()) {
      auto plan = plan_field_reshape(provider, *file_fields[i], *nodes[i], path);
      if (!plan) return std::unexpected(plan.error());
      return std::optional<FieldMatch>(FieldMatch{std::move(*plan), i});
    }
  }
  // A nested field that can't be null has no valid filler, so planning stops here. At the top
  // level an empty match is returned instead, and the caller has to decide whether the absence is
  // acceptable.
  if (!root && !provider.nullable()) return fail("non-nullable provider field '" + path + "' is missing from the Parquet file");
  return std::optional<FieldMatch>();
}

// Key and value are told apart by position, key first, so their names may differ between file and
// provider.
MatchResult<std::pair<std::shared_ptr<arrow::Field>, std::shared_ptr<arrow::Field>>> map_entry_fields(
    const arrow::Field& entries, const std::string& path) {
  if (entries.type()->id() != Type::STRUCT) {
    return fail("provider field '" + path + "' expected map entries struct but has type " + entries.type()->ToString());
  }
  if (entries.type()->num_fields() != 2) {
    return fail("provider field '" + path + "' expected map entries to contain key and value fields but found " +
                std::to_string(entries.type()->num_fields()));
  }
  return std::pair{entries.type()->field(0), entries.type()->field(1)};
}

// Steps through the single repeated group that Parquet puts between a map and its key and value.
// `index` must be 0 for the key or 1 for the value; it is not checked.
MatchResult<const parquet::schema::Node*> parquet_map_entry_child(const parquet::schema::Node& map, const std::string& path,
                                                                  int index) {
  auto kids = children_of(map);
  if (kids.empty()) return fail("provider field '" + path + "' expected Parquet map entry metadata");
  if (kids.size() > 1) return fail("provider field '" + path + "' expected one Parquet map entry child but found " + std::to_string(kids.size()));
  auto entry = children_of(*kids[0]);
  if (entry.size() != 2) {
    return fail("provider field '" + path + "' expected Parquet map entry to contain two fields but found " + std::to_string(entry.size()));
  }
  return entry[index];
}

std::string type_mismatch(const std::string& path, const arrow::DataType& p, const arrow::DataType& f) {
  return "provider field '" + path + "' expected Parquet type " + p.ToString() + " but found " + f.ToString();
}

// Returns a validity bitmap that starts at bit 0, for a struct rebuilt without an offset. A null
// buffer means that every row is valid. An unsliced array shares its bitmap, while a sliced one
// needs a copy: with offset 3, bit 3 has to become bit 0 or the nulls would land on the wrong
// rows.
MatchResult<std::shared_ptr<arrow::Buffer>> validity(const arrow::Array& a) {
  if (a.null_count() == 0 || !a.null_bitmap()) return std::shared_ptr<arrow::Buffer>();
  if (a.offset() == 0) return a.null_bitmap();
  auto copy = arrow::internal::CopyBitmap(arrow::default_memory_pool(), a.null_bitmap_data(), a.offset(), a.length());
  if (!copy.ok()) return fail(copy.status().ToString());
  return std::shared_ptr<arrow::Buffer>(std::move(*copy));
}

}  // namespace

// Missing metadata or a missing key means "no id" and lets matching go on by name; text that is
// present but malformed is an error, so a damaged id never turns into a name match.
MatchResult<std::optional<std::int32_t>> parse_field_id_metadata(const arrow::Field& provider) {
  if (!provider.metadata()) return std::optional<std::int32_t>();
  auto v = provider.metadata()->Get("PARQUET:field_id");
  if (!v.ok()) return std::optional<std::int32_t>();
  const std::string& text = *v;
  const auto bad = [&](const char* why) {
    return fail("invalid provider field id metadata on '" + provider.name() + "': " + why);
  };
  if (text.empty()) return bad("cannot parse integer from empty string");
  std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return bad("invalid digit found in string");
  // Checking the digits first also rejects "+-5", which would otherwise parse as -5 once the plus
  // is skipped below.
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return bad("invalid digit found in string");
  }
  std::int32_t out = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  const char* b = text.data() + (text[0] == '+' ? 1 : 0);
  auto r = std::from_chars(b, text.data() + text.size(), out);
  // "2147483648" ends here as too large, and "-2147483649" as too small.
  if (r.ec == std::errc::result_out_of_range) {
    return bad(text[0] == '-' ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return bad("invalid digit found in string");
  return std::optional<std::int32_t>(out);
}

// Entry point for one top-level field. `roots` must follow the order of the file schema's fields,
// and despite the name a field can still match by name when its id finds nothing.
MatchResult<std::optional<FieldMatch>> match_parquet_field_by_id(const arrow::Field& provider,
                                                                 const std::vector<const parquet::schema::Node*>& roots,
                                                                 const arrow::Schema& file_schema) {
  return resolve_field(provider, file_schema.fields(), roots, provider.name(), true);
}

// Recurses in step through the provider type, the file type and the Parquet node; `path` only
// serves error messages. Keep is returned when the file array can be used as it is, including its
// nested field metadata.
MatchResult<FieldReshapePlan> plan_field_reshape(const arrow::Field& provider, const arrow::Field& file,
                                                 const parquet::schema::Node& node, const std::string& path) {
  const auto& p = *provider.type();
  const auto& f = *file.type();
  FieldReshapePlan plan;
  if (p.id() == Type::STRUCT && f.id() == Type::STRUCT) {
    auto nodes = children_of(node);
    if (nodes.size() != static_cast<std::size_t>(f.num_fields())) {
      return fail("provider field '" + path + "' expected Parquet struct field metadata to match Arrow child count");
    }
    // Metadata counts here: if only a nested field's metadata differs, the struct is rebuilt so
    // that its type equals the provider's.
    bool keep = f.Equals(p, /*check_metadata=*/true);
    for (int i = 0; i < p.num_fields(); ++i) {
      // Children are planned in provider order, so reordered file fields are put in place and
      // extra ones are dropped. For provider {a, b} and file {b, a, c}, the indexes become 1 and
      // 0.
      auto m = resolve_field(*p.field(i), f.fields(), nodes, path + "." + p.field(i)->name(), false);
      if (!m) return std::unexpected(m.error());
      // The bound check on `i` must precede `f.field(i)`, because the provider may have more
      // fields than the file.
      if (!*m || (*m)->plan.kind != FieldReshapePlan::Kind::Keep || (*m)->index != static_cast<std::size_t>(i) ||
          i >= f.num_fields() || f.field(i)->name() != p.field(i)->name()) {
        keep = false;
      }
      plan.children.push_back(std::move(*m));
    }
    if (keep) return FieldReshapePlan{};
    plan.kind = FieldReshapePlan::Kind::Struct;
    return plan;
  }
  if (p.id() == Type::LIST && f.id() == Type::LIST) {
    auto repeated = children_of(node);
    if (repeated.empty()) return fail("provider field '" + path + "' expected Parquet list element metadata");
    if (repeated.size() > 1) return fail("provider field '" + path + "' expected one Parquet list child but found " + std::to_string(repeated.size()));
    auto inner = children_of(*repeated[0]);
    // A repeated group with exactly one child is taken as a wrapper around the element. Otherwise
    // the repeated node is itself the element, as with a repeated primitive or a group of several
    // fields.
    const parquet::schema::Node& element = inner.size() == 1 ? *inner[0] : *repeated[0];
    const auto& pe = *static_cast<const arrow::ListType&>(p).value_field();
    const auto& fe = *static_cast<const arrow::ListType&>(f).value_field();
    auto ep = plan_field_reshape(pe, fe, element, path + ".element");
    if (!ep) return std::unexpected(ep.error());
    // A direct element cast is refused, so a file list of int32 doesn't satisfy a provider list of
    // int64. A cast on a field of a struct element is still allowed, because the element's plan is
    // then Struct.
    if (ep->kind == FieldReshapePlan::Kind::Cast) return fail(type_mismatch(path + ".element", *pe.type(), *fe.type()));
    if (ep->kind == FieldReshapePlan::Kind::Keep && f.Equals(p, true)) return FieldReshapePlan{};
    plan.kind = FieldReshapePlan::Kind::List;
    plan.nested.push_back(std::move(*ep));
    return plan;
  }
  if (p.id() == Type::MAP && f.id() == Type::MAP) {
    auto pk = map_entry_fields(*p.field(0), path);
    if (!pk) return std::unexpected(pk.error());
    auto fk = map_entry_fields(*f.field(0), path);
    if (!fk) return std::unexpected(fk.error());
    auto key_node = parquet_map_entry_child(node, path, 0);
    if (!key_node) return std::unexpected(key_node.error());
    auto kp = plan_field_reshape(*pk->first, *fk->first, **key_node, path + ".key");
    if (!kp) return std::unexpected(kp.error());
    auto value_node = parquet_map_entry_child(node, path, 1);
    if (!value_node) return std::unexpected(value_node.error());
    auto vp = plan_field_reshape(*pk->second, *fk->second, **value_node, path + ".value");
    if (!vp) return std::unexpected(vp.error());
    if (kp->kind == FieldReshapePlan::Kind::Keep && vp->kind == FieldReshapePlan::Kind::Keep && f.Equals(p, true)) {
      return FieldReshapePlan{};
    }
    plan.kind = FieldReshapePlan::Kind::Map;
    // The order matters: reshape_array reads the key plan from slot 0 and the value plan from slot
    // 1.
    plan.nested.push_back(std::move(*kp));
    plan.nested.push_back(std::move(*vp));
    return plan;
  }
  // Reached by leaf types and by pairs of different nesting, which fail below unless they are
  // equal or a permitted widening.
  if (f.Equals(p, /*check_metadata=*/false)) return FieldReshapePlan{};
  if (p.num_fields() == 0 && f.num_fields() == 0 && permitted_widening(f, p)) {
    plan.kind = FieldReshapePlan::Kind::Cast;
    plan.cast_to = provider.type();
    return plan;
  }
  return fail(type_mismatch(path, p, f));
}

// `plan` must come from planning this same target against the array's type. Type ids are checked
// again before the downcasts, so a mismatched plan gives an error instead of a bad cast.
MatchResult<std::shared_ptr<arrow::Array>> reshape_array(const std::shared_ptr<arrow::Array>& array,
                                                         const arrow::Field& target, const FieldReshapePlan& plan) {
  const auto& name = target.name();
  const auto& type = target.type();
  switch (plan.kind) {
    case FieldReshapePlan::Kind::Keep:
      return array;
    case FieldReshapePlan::Kind::Cast: {
      // Safe cast: a value the provider type cannot hold is an error, never a null or a truncation.
      auto out = arrow::compute::Cast(*array, plan.cast_to, arrow::compute::CastOptions::Safe());
      if (!out.ok()) return fail(out.status().ToString());
      return *out;
    }
    case FieldReshapePlan::Kind::Struct: {
      if (type->id() != Type::STRUCT) return fail("provider field '" + name + "' expected struct reshape plan but has type " + type->ToString());
      if (array->type_id() != Type::STRUCT) return fail("provider field '" + name + "' expected Parquet struct array but found " + array->type()->ToString());
      const auto& s = static_cast<const arrow::StructArray&>(*array);
      std::vector<std::shared_ptr<arrow::Array>> source;
      // `field(i)` returns the child already sliced to the struct's offset and length, so the
      // rebuilt struct starts at offset 0 and needs the realigned bitmap from validity().
      for (int i = 0; i < s.num_fields(); ++i) source.push_back(s.field(i));
      auto kids = reshape_columns(source, s.length(), type->fields(), plan.children);
      if (!kids) return std::unexpected(kids.error());
      auto bitmap = validity(s);
      if (!bitmap) return std::unexpected(bitmap.error());
      auto out = arrow::StructArray::Make(*kids, type->fields(), *bitmap, s.null_count());
      if (!out.ok()) return fail(out.status().ToString());
      auto st = (*out)->Validate();
      if (!st.ok()) return fail(st.ToString());
      return std::shared_ptr<arrow::Array>(*out);
    }
    case FieldReshapePlan::Kind::List: {
      if (type->id() != Type::LIST) return fail("provider field '" + name + "' expected list reshape plan but has type " + type->ToString());
      if (array->type_id() != Type::LIST) return fail("provider field '" + name + "' expected Parquet list array but found " + array->type()->ToString());
      const auto& l = static_cast<const arrow::ListArray&>(*array);
      const auto& element = *static_cast<const arrow::ListType&>(*type).value_field();
      auto values = reshape_array(l.values(), element, plan.nested.at(0));
      if (!values) return std::unexpected(values.error());
      // `values()` is the whole child array, regardless of slicing, so the original offsets,
      // bitmap and offset stay correct and are shared rather than copied. The constructor doesn't
      // check its parts, hence the Validate call that follows.
      auto out = std::make_shared<arrow::ListArray>(type, l.length(), l.value_offsets(), *values, l.null_bitmap(),
                                                    l.null_count(), l.offset());
      auto st = out->Validate();
      if (!st.ok()) return fail(st.ToString());
      return std::shared_ptr<arrow::Array>(out);
    }
    case FieldReshapePlan::Kind::Map: {
      if (type->id() != Type::MAP) return fail("provider field '" + name + "' expected map reshape plan but has type " + type->ToString());
      if (array->type_id() != Type::MAP) return fail("provider field '" + name + "' expected Parquet map array but found " + array->type()->ToString());
      const auto& m = static_cast<const arrow::MapArray&>(*array);
      auto fields = map_entry_fields(*type->field(0), name);
      if (!fields) return std::unexpected(fields.error());
      // As with lists, keys and items are the full child arrays, so the map's own offsets still
      // point at the right entries after the reshape.
      auto keys = reshape_array(m.keys(), *fields->first, plan.nested.at(0));
      if (!keys) return std::unexpected(keys.error());
      auto items = reshape_array(m.items(), *fields->second, plan.nested.at(1));
      if (!items) return std::unexpected(items.error());
      auto entries = arrow::StructArray::Make({*keys, *items}, {fields->first, fields->second});
      if (!entries.ok()) return fail(entries.status().ToString());
      auto out = std::make_shared<arrow::MapArray>(type, m.length(), m.value_offsets(), *entries, m.null_bitmap(),
                                                   m.null_count(), m.offset());
      auto st = out->Validate();
      if (!st.ok()) return fail(st.ToString());
      return std::shared_ptr<arrow::Array>(out);
    }
  }
  return array;
}

// Output follows the order of `targets`, and source columns that no match refers to are left out.
// Serves top-level batches as well as struct children, which is how reshape_array recurses.
MatchResult<std::vector<std::shared_ptr<arrow::Array>>> reshape_columns(
    const std::vector<std::shared_ptr<arrow::Array>>& source, std::int64_t rows,
    const std::vector<std::shared_ptr<arrow::Field>>& targets, const std::vector<std::optional<FieldMatch>>& matches) {
  std::vector<std::shared_ptr<arrow::Array>> out;
  const std::size_t n = std::min(targets.size(), matches.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!matches[i]) {
      // `rows` is needed because an absent column has no array to take a length from. Nullability
      // of the target isn't looked at here.
      auto nulls = arrow::MakeArrayOfNull(targets[i]->type(), rows);
      if (!nulls.ok()) return fail(nulls.status().ToString());
      out.push_back(*nulls);
      continue;
    }
    // Guards against a batch with fewer columns than the schema used for planning, for example one
    // read with a projection.
    if (matches[i]->index >= source.size()) return fail("matched Parquet column " + std::to_string(matches[i]->index) + " is not in the batch");
    auto a = reshape_array(source[matches[i]->index], *targets[i], matches[i]->plan);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace quorvel::delta::kernel
