/*
 * Turns newline-delimited JSON log text into one ActionBatch and builds the string keys that
 * identify data files. parse_json_actions splits the text into lines and gives each document to
 * parse_line, which hands the larger action objects to their own parsers. Those walk an object's
 * fields once, in whatever order they come, skip unknown names, and check required fields after
 * the loop. Bad input throws up to the line loop, which returns an error with the label and line
 * number, so a batch comes back only if every line parsed. Values are read forward on demand, so
 * each must be used before the walk moves on.
 */
#include <simdjson.h>

#include "table_formats/delta/kernel/actions.hpp"
#include "table_formats/delta/kernel/url.hpp"

namespace quorvel::delta::kernel {
namespace {

namespace od = simdjson::ondemand;

// Parsing uses simdjson's exceptions internally; parse_json_actions turns them into values.
struct LogError {
    // Holds only the complaint itself; parse_json_actions puts the label and line number in front.
    std::string message;
};

// Copies the text, because the view points into the parser's buffer, which the next line reuses. A
// null throws here, so nullable fields go through opt_str.
std::string str(od::value v) { return std::string(std::string_view(v.get_string())); }

std::optional<std::string> opt_str(od::value v) {
    if (v.is_null()) return std::nullopt;
    return str(v);
}

// Takes both 42 and "42"; a null or a fraction such as 1.5 makes get_int64 throw.
int64_t i64(od::value v) {
    // Some writers store longs as strings in JSON; accept both.
    if (v.type() == od::json_type::string) {
        std::string_view s = v.get_string();
        int64_t out = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // Both tests are needed: an empty string or a number too big for 64 bits sets ec, while
        // "12a" parses as 12 without error and is caught only because p stops before the end.
        if (ec != std::errc() || p != s.data() + s.size()) throw LogError{"expected an integer, got \"" + std::string(s) + "\""};
        return out;
    }
    return v.get_int64();
}

std::optional<int64_t> opt_i64(od::value v) {
    if (v.is_null()) return std::nullopt;
    return i64(v);
}

// Reads at 64 bits first so the range is tested before narrowing: 3000000000 is refused rather
// than wrapped to a negative number.
int32_t i32(od::value v) {
    int64_t x = i64(v);
    if (x < INT32_MIN || x > INT32_MAX) throw LogError{"integer out of 32-bit range: " + std::to_string(x)};
    return static_cast<int32_t>(x);
}

bool boolean(od::value v) { return v.get_bool(); }

// One element that is not a string, null included, fails the whole list. A null in place of the
// array also throws, so callers test for it first.
std::vector<std::string> str_array(od::value v) {
    std::vector<std::string> out;
    for (auto item : v.get_array()) out.push_back(str(item.value()));
    return out;
}

std::map<std::string, std::string> str_map(od::value v) {
    std::map<std::string, std::string> out;
    if (v.is_null()) return out;
    for (auto field : v.get_object()) {
        std::string key(std::string_view(field.unescaped_key()));
        od::value val = field.value();
        // An entry with a null value is dropped, as if its key were absent; partition_map keeps
        // such entries instead.
        if (val.is_null()) continue;
        out[key] = str(val);
    }
    return out;
}

PartitionValueMap partition_map(od::value v) {
    PartitionValueMap out;
    if (v.is_null()) return out;
    for (auto field : v.get_object()) {
        std::string key(std::string_view(field.unescaped_key()));
        // A null partition value stays in the map as an empty optional, so {"p":null} still shows
        // that column p was given. A repeated key overwrites the earlier value.
        out[key] = opt_str(field.value());
    }
    return out;
}

std::optional<DeletionVectorDescriptor> dv(od::value v) {
    if (v.is_null()) return std::nullopt;
    DeletionVectorDescriptor d;
    // These flags record that a field was seen, which the default values in the descriptor could
    // not show.
    bool have_type = false, have_path = false;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "storageType") {
            std::string t = str(val);
            // The descriptor stores a single char, and size() counts bytes, so an empty string and
            // a non-ASCII letter are refused as well as longer names.
            if (t.size() != 1) throw LogError{"deletion vector storageType must be one character, got \"" + t + "\""};
            d.storage_type = t[0];
            have_type = true;
        } else if (key == "pathOrInlineDv") {
            d.path_or_inline_dv = str(val);
            have_path = true;
        } else if (key == "offset") {
            if (!val.is_null()) d.offset = i32(val);
        } else if (key == "sizeInBytes") {
            d.size_in_bytes = i32(val);
        } else if (key == "cardinality") {
            d.cardinality = i64(val);
        }
    }
    if (!have_type || !have_path) throw LogError{"deletion vector lacks storageType or pathOrInlineDv"};
    return d;
}

AddFile parse_add(od::value v) {
    AddFile a;
    bool have_path = false, have_size = false;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "path") {
            a.path = str(val);
            have_path = true;
        } else if (key == "partitionValues") {
            a.partition_values = partition_map(val);
        } else if (key == "size") {
            a.size = i64(val);
            have_size = true;
        } else if (key == "modificationTime") {
            a.modification_time = i64(val);
        } else if (key == "dataChange") {
            // A null dataChange leaves the default of AddFile in place; without the test, boolean
            // would throw on it.
            if (!val.is_null()) a.data_change = boolean(val);
        } else if (key == "stats") {
            a.stats = opt_str(val);
        } else if (key == "deletionVector") {
            a.deletion_vector = dv(val);
        } else if (key == "baseRowId") {
            a.base_row_id = opt_i64(val);
        } else if (key == "defaultRowCommitVersion") {
            a.default_row_commit_version = opt_i64(val);
        } else if (key == "clusteringProvider") {
            a.clustering_provider = opt_str(val);
        }
    }
    // These checks wait until the loop is over because size may come before path, and the later
    // messages quote the path. A size of 0 is accepted.
    if (!have_path) throw LogError{"add action without a path"};
    if (!have_size) throw LogError{"add action for '" + a.path + "' without a size"};
    if (a.size < 0) throw LogError{"add action for '" + a.path + "' has a negative size"};
    return a;
}

// Only the path is required here, unlike parse_add, which also insists on a size.
RemoveFile parse_remove(od::value v) {
    RemoveFile r;
    bool have_path = false;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "path") {
            r.path = str(val);
            have_path = true;
        } else if (key == "deletionVector") {
            r.deletion_vector = dv(val);
        } else if (key == "deletionTimestamp") {
            r.deletion_timestamp = opt_i64(val);
        } else if (key == "dataChange") {
            if (!val.is_null()) r.data_change = boolean(val);
        }
    }
    if (!have_path) throw LogError{"remove action without a path"};
    return r;
}

Protocol parse_protocol(od::value v) {
    Protocol p;
    bool have_reader = false;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "minReaderVersion") {
            p.min_reader_version = i32(val);
            have_reader = true;
        } else if (key == "minWriterVersion") {
            p.min_writer_version = i32(val);
        } else if (key == "readerFeatures") {
            // A null feature list is treated like an absent one: the field keeps its default.
            if (!val.is_null()) p.reader_features = str_array(val);
        } else if (key == "writerFeatures") {
            if (!val.is_null()) p.writer_features = str_array(val);
        }
    }
    if (!have_reader) throw LogError{"protocol action without minReaderVersion"};
    return p;
}

// No field is mandatory at this level: a null id or schemaString becomes an empty string, so
// callers that need a schema must test for that themselves.
Metadata parse_metadata(od::value v) {
    Metadata m;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "id") {
            m.id = opt_str(val).value_or("");
        } else if (key == "name") {
            m.name = opt_str(val);
        } else if (key == "description") {
            m.description = opt_str(val);
        } else if (key == "format") {
            for (auto f : val.get_object()) {
                std::string_view k = f.unescaped_key();
                if (k == "provider") m.format.provider = str(f.value());
                else if (k == "options") m.format.options = str_map(f.value());
            }
        } else if (key == "schemaString") {
            m.schema_string = opt_str(val).value_or("");
        } else if (key == "partitionColumns") {
            if (!val.is_null()) m.partition_columns = str_array(val);
        } else if (key == "createdTime") {
            m.created_time = opt_i64(val);
        } else if (key == "configuration") {
            m.configuration = str_map(val);
        }
    }
    return m;
}

Txn parse_txn(od::value v) {
    Txn t;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "appId") t.app_id = str(val);
        else if (key == "version") t.version = i64(val);
        else if (key == "lastUpdated") t.last_updated = opt_i64(val);
    }
    return t;
}

// A null "removed" counts as false; the null test runs first because boolean would throw on it.
DomainMetadata parse_domain(od::value v) {
    DomainMetadata d;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "domain") d.domain = str(val);
        else if (key == "configuration") d.configuration = opt_str(val).value_or("");
        else if (key == "removed") d.removed = !val.is_null() && boolean(val);
    }
    return d;
}

Sidecar parse_sidecar(od::value v) {
    Sidecar s;
    bool have_path = false;
    for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (key == "path") {
            s.path = str(val);
            have_path = true;
        } else if (key == "sizeInBytes") {
            s.size_in_bytes = i64(val);
        } else if (key == "modificationTime") {
            s.modification_time = i64(val);
        }
    }
    if (!have_path) throw LogError{"sidecar action without a path"};
    return s;
}

// Adds the actions of one line to the shared batch. A line may carry several actions, and an
// action whose value is null counts as absent.
void parse_line(od::document& doc, ActionBatch& out, const ParseOptions& options) {
    od::object obj = doc.get_object();
    for (auto field : obj) {
        std::string_view key = field.unescaped_key();
        od::value val = field.value();
        if (val.is_null()) continue;
        if (key == "add") {
            out.adds.push_back(parse_add(val));
        } else if (key == "remove") {
            // The remove is parsed even when it will be dropped, so a malformed one fails the load
            // whatever the options say.
            RemoveFile r = parse_remove(val);
            if (options.keep_removes) out.removes.push_back(std::move(r));
        } else if (key == "metaData") {
            // The batch spans the whole content, so this also catches a second metaData on a later
            // line. The protocol follows the same rule.
            if (out.metadata) throw LogError{"more than one metaData action"};
            out.metadata = parse_metadata(val);
        } else if (key == "protocol") {
            if (out.protocol) throw LogError{"more than one protocol action"};
            out.protocol = parse_protocol(val);
        } else if (key == "txn") {
            out.txns.push_back(parse_txn(val));
        } else if (key == "domainMetadata") {
            out.domains.push_back(parse_domain(val));
        } else if (key == "sidecar") {
            out.sidecars.push_back(parse_sidecar(val));
        } else if (key == "checkpointMetadata") {
            CheckpointMetadata cm;
            for (auto f : val.get_object()) {
                if (std::string_view(f.unescaped_key()) == "version") cm.version = i64(f.value());
            }
            // A repeated checkpointMetadata replaces the earlier one instead of raising an error.
            out.checkpoint_metadata = cm;
        } else if (key == "commitInfo") {
            for (auto f : val.get_object()) {
                if (std::string_view(f.unescaped_key()) == "inCommitTimestamp") {
                    od::value t = f.value();
                    if (!t.is_null()) out.in_commit_timestamp = i64(t);
                }
            }
        }
    }
    // Works only after the loop has consumed the object. It refuses a line with two objects, such
    // as {"txn":{}} {"txn":{}}, whose second half would otherwise go unread.
    if (!doc.at_end()) throw LogError{"trailing content after the JSON object"};
}

}  // namespace

std::string DeletionVectorDescriptor::unique_id() const {
    std::string id;
    // The 12 extra bytes fit the type character, the '@' and ten offset digits. Type u, path ab
    // and offset 1 give "uab@1"; without an offset the id is "uab".
    id.reserve(path_or_inline_dv.size() + 12);
    id += storage_type;
    id += path_or_inline_dv;
    if (offset) {
        id += '@';
        id += std::to_string(*offset);
    }
    return id;
}

std::string file_key(std::string_view path, const std::optional<DeletionVectorDescriptor>& dv) {
    // The key is the data file's path, which is the path URI decoded: "a%20b" and "a b" name one file.
    std::string key(path);
    // Paths without '%' skip the decoding, since there is nothing to decode.
    if (path.find('%') != std::string_view::npos) {
        auto decoded = percent_decode(path);
        // If decoding fails, the raw text stays the key. A decoded NUL is also refused, because
        // NUL separates the path from the deletion vector id below: "a%00b" stays as written.
        if (decoded && decoded->find('\0') == std::string::npos) key = std::move(*decoded);
    }
    // The same data file with another deletion vector gets another key, so an add and a remove
    // match only if both parts agree. Path "a%20b" with id "uab@1" gives "a b", a NUL, then
    // "uab@1".
    if (dv) {
        key += '\0';
        key += dv->unique_id();
    }
    return key;
}

Result<ActionBatch> parse_json_actions(std::string_view content, std::string_view label, ParseOptions options) {
    ActionBatch out;
    // simdjson may read past the end of its input, so it needs spare bytes there. One padded copy
    // serves all lines, and pos is valid in both the copy and content.
    simdjson::padded_string padded(content);
    od::parser parser;
    size_t pos = 0;
    size_t line_no = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        // Blank lines are counted too, so the number in an error matches the line in the file.
        ++line_no;
        size_t len = end - pos;
        // Skip blank lines (a trailing newline, or CRLF endings).
        std::string_view line = content.substr(pos, len);
        size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            try {
                // The last argument is the room from this line's start to the end of the padding.
                // With 100 bytes of content and pos 60 it is 40 plus SIMDJSON_PADDING; the lines
                // that follow serve as padding for this one.
                od::document doc = parser.iterate(padded.data() + pos, len, padded.size() + simdjson::SIMDJSON_PADDING - pos);
                parse_line(doc, out, options);
            } catch (const simdjson::simdjson_error& e) {
                return fail(ErrorKind::InvalidLog, "invalid JSON in " + std::string(label) + " at line " +
                                                       std::to_string(line_no) + ": " + e.what());
            } catch (const LogError& e) {
                return fail(ErrorKind::InvalidLog, "invalid action in " + std::string(label) + " at line " +
                                                       std::to_string(line_no) + ": " + e.message);
            }
        }
        // Steps over the newline. On a last line without one, end is content.size(), so pos passes
        // the size and the loop stops.
        pos = end + 1;
    }
    return out;
}

}  // namespace quorvel::delta::kernel
