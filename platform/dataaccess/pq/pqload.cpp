// What the server is asked to do differently for a bulk load, all of it
// inside the loading transaction, so a rollback undoes it and other
// sessions never see it:
// - plain indexes of a table being loaded are dropped before the first batch
//   goes into an empty table, and built again in one pass before the
//   transaction commits: keeping every index up to date row by row costs the
//   server more than the load itself, building one from the finished table
//   is a sort. The primary key stays (and unique indexes over other
//   columns), so duplicate keys are still refused row by row; a unique index
//   over the key's own columns goes with the plain ones, as the key refuses
//   the same rows;
// - long values are compressed with lz4 instead of the server's built-in
//   method, which costs the server several times the CPU, unless the
//   server's administrator chose a method. The values read back the same;
//   only how they are packed on disk differs;
// - the deferred indexes are built with more sort memory than the server's
//   built-in 64 MB, unless the administrator chose an amount: at that size
//   the sort of a million keys spills to temporary files, and the server
//   gives a build parallel workers only with 32 MB for each of them.
#include "platform/dataaccess/pq/pqbackend.h"

namespace tq::db::pq {

// SQL of the backend's own whose failure leaves the transaction as it was
// and is not reported. Queued rows are not written first (this runs on the
// way to writing them, maybe on the writer thread).
bool Connection::TryGuarded(const std::string& sql, const IID& iid, Result* out,
                            const std::vector<const char*>* params) {
    const HRESULT hr = UnderSavepoint(sql, iid, out, 0, params);
    GetErrorInfo();
    return SUCCEEDED(hr);
}

void Connection::PrepareLoad(const std::string& table, const IID& iid) {
    if (!inTransaction_ || readOnly_ || !brokenBy_.empty()) return;
    if (deferTried_.empty())
        TryGuarded(
            "SELECT set_config('default_toast_compression', 'lz4', true) FROM pg_settings "
            "WHERE name = 'default_toast_compression' AND source = 'default'",
            iid);
    for (const std::string& t : deferTried_)
        if (t == table) return;
    deferTried_.push_back(table);

    // Only a table that is empty now: rebuilding the indexes of rows already
    // there would cost more than keeping them up to date.
    const std::string relation = Identifier(table);
    Result r;
    if (!TryGuarded("SELECT 1 FROM " + relation + " LIMIT 1", iid, &r) || PQntuples(r.Get()) != 0) return;
    const std::vector<const char*> params{relation.c_str()};
    // Plain indexes, and unique ones over the same columns as the primary
    // key (which stays and refuses the same duplicates while the rows go in);
    // none that a constraint owns, has a condition or covers an expression.
    if (!TryGuarded(
            "SELECT i.indexrelid::regclass::text, pg_get_indexdef(i.indexrelid) "
            "FROM pg_index AS i WHERE i.indrelid = to_regclass($1) AND NOT i.indisprimary "
            "AND NOT i.indisexclusion AND i.indisvalid AND i.indpred IS NULL AND i.indexprs IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM pg_constraint AS c WHERE c.conindid = i.indexrelid) "
            "AND (NOT i.indisunique OR EXISTS (SELECT 1 FROM pg_index AS k WHERE k.indrelid = i.indrelid "
            "AND k.indisprimary AND (SELECT array_agg(a ORDER BY a) FROM unnest(k.indkey::int2[]) AS a) = "
            "(SELECT array_agg(a ORDER BY a) FROM unnest(i.indkey::int2[]) AS a))) ORDER BY 1",
            iid, &r, &params))
        return;
    std::string drop;
    std::vector<std::string> definitions;
    for (int row = 0; row < PQntuples(r.Get()); ++row) {
        drop += (drop.empty() ? "DROP INDEX " : ", ") + std::string(PQgetvalue(r.Get(), row, 0));
        definitions.emplace_back(PQgetvalue(r.Get(), row, 1));
    }
    if (definitions.empty()) return;
    // Dropping an index locks the table until the restore ends, so sessions
    // that read the workspace wait for it instead of reading the rows being
    // replaced. A session already reading it is not waited for long, and
    // someone else's table (no right to drop its indexes) keeps them: the
    // load is slower, nothing else changes.
    if (!TryGuarded("SET LOCAL lock_timeout = '2s'; " + drop + "; SET LOCAL lock_timeout = DEFAULT", iid))
        return;
    for (std::string& d : definitions) deferredIndexes_.push_back(std::move(d));
}

HRESULT Connection::BuildDeferredIndexes(const IID& iid) {
    if (!deferredIndexes_.empty())
        TryGuarded(
            "SELECT set_config('maintenance_work_mem', '256MB', true) FROM pg_settings "
            "WHERE name = 'maintenance_work_mem' AND source = 'default' AND setting::bigint < 262144",
            iid);
    while (!deferredIndexes_.empty()) {
        const HRESULT hr = Run(deferredIndexes_.back(), iid);
        if (FAILED(hr)) return hr;
        deferredIndexes_.pop_back();
    }
    return S_OK;
}

}  // namespace tq::db::pq
