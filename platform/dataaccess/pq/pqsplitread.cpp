// A large read in the order of an integer column, split in two at the
// column's middle value, so that two server processes make its rows: the
// first range streams to the reader as it reads it, the second is read ahead
// beside it (ReadAhead). Both readers join the transaction's snapshot, so
// the two ranges are one moment of the database, and the first range's rows
// followed by the second's are the rows of the whole read in its order.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

namespace {

// What SplitReadBytes gives when no read is split.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Tables smaller than TQ_SPLIT_READ_BYTES are read as one. Unset, no read
// is split: where the client and the server share a machine's cores, a
// second server process costs more than it saves (the benchmark notes);
// a server with cores to spare gains from it (16 MB is a sensible size).
std::uint64_t SplitReadBytes() {
    const char* text = std::getenv("TQ_SPLIT_READ_BYTES");
    if (!text || !*text) return kNever;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    return *end == '\0' ? static_cast<std::uint64_t>(v) : kNever;
}

bool PlainName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// The ORDER BY clause's words as written, split at blanks and commas.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool Integer(const char* text, std::int64_t& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (*end != '\0' || errno != 0) return false;
    value = v;
    return true;
}

}  // namespace

bool SplitKeyOrderRead(Connection& connection, const std::string& select, const std::string& table,
                       const std::string& order, std::vector<std::string>& ranges, bool& indexOrder) {
    ranges.clear();
    indexOrder = false;
    // Not split: the server is not asked about the table either.
    if (!connection.Streams() || SplitReadBytes() == kNever) return false;
    // Ascending, NULLs last, nothing after the list: the first range's rows
    // all come before the second's.
    const std::vector<std::string> words = Words(order);
    if (words.size() < 3 || Upper(words[0]) != "ORDER" || Upper(words[1]) != "BY") return false;
    for (const std::string& word : words) {
        const std::string w = Upper(word);
        if (w == "DESC" || w == "NULLS" || w == "USING" || w == "LIMIT" || w == "OFFSET" || w == "FETCH" ||
            w == "FOR" || w.find_first_of("?;()") != std::string::npos)
            return false;
    }
    const std::string& column = words[2];
    if (!PlainName(column)) return false;

    const TableShape* shape = nullptr;
    if (FAILED(connection.Shape(table, shape, IID_ICommand))) {
        GetErrorInfo();
        return false;
    }
    const auto type = shape->types.find(Lower(column));
    if (type == shape->types.end() || !(type->second == 20 || type->second == 21 || type->second == 23))
        return false;

    // The middle value from the server's statistics, else halfway between
    // the least and the greatest value (an index gives both at once). Where
    // the split falls decides only how the work is shared, never the rows.
    const std::string name = Lower(column);
    const std::vector<const char*> params = {table.c_str(), name.c_str()};
    Result r;
    if (FAILED(connection.ExecuteStatement(
            "SELECT pg_catalog.pg_table_size(c.oid), (SELECT h[(pg_catalog.array_length(h, 1) + 1) / 2] FROM "
            "(SELECT s.histogram_bounds::text::int8[] AS h FROM pg_catalog.pg_stats s WHERE s.schemaname = "
            "n.nspname AND s.tablename = c.relname AND s.attname = $2) x), (SELECT a.attnotnull::int FROM "
            "pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attname = $2) FROM "
            "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.oid "
            "= pg_catalog.to_regclass($1)",
            IID_ICommand, &r, 0, &params)) ||
        PQntuples(r.Get()) != 1) {
        GetErrorInfo();
        return false;
    }
    std::int64_t size = 0, middle = 0, notNull = 0;
    Integer(PQgetvalue(r.Get(), 0, 2), notNull);
    if (!Integer(PQgetvalue(r.Get(), 0, 0), size) || static_cast<std::uint64_t>(size) < SplitReadBytes())
        return false;
    if (!Integer(PQgetvalue(r.Get(), 0, 1), middle)) {
        if (FAILED(connection.ExecuteStatement("SELECT pg_catalog.floor((min(" + column +
                                                   ")::numeric + max(" + column +
                                                   ")::numeric) / 2)::int8 FROM " + table,
                                               IID_ICommand, &r)) ||
            PQntuples(r.Get()) != 1 || !Integer(PQgetvalue(r.Get(), 0, 0), middle)) {
            GetErrorInfo();
            return false;  // an empty table, or one the server does not let us look into
        }
    }
    // Whether an index gives the whole read its order: the plan's top is an
    // index scan, no sort.
    if (SUCCEEDED(connection.ExecuteStatement("EXPLAIN " + select + " " + order, IID_ICommand, &r)) &&
        PQntuples(r.Get()) > 0) {
        const std::string top = PQgetvalue(r.Get(), 0, 0);
        indexOrder = top.rfind("Index Scan", 0) == 0 || top.rfind("Index Only Scan", 0) == 0;
    } else {
        GetErrorInfo();
    }
    const std::string value = std::to_string(middle);
    // Each range a condition the index can take (an OR with IS NULL would
    // be a filter over every row); NULLs come last, in a range of their own
    // where the column may hold them.
    ranges.push_back(select + " WHERE " + column + " < " + value + " " + order);
    ranges.push_back(select + " WHERE " + column + " >= " + value + " " + order);
    if (notNull != 1) ranges.push_back(select + " WHERE " + column + " IS NULL " + order);
    return true;
}

}  // namespace tq::db::pq
