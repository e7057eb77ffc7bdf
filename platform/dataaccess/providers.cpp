/*
 * Picks the backend for a parsed data link and creates its data source. An explicit SQLite
 * provider is checked first, then PostgreSQL, then the ODBC family. ODBC links that the PostgreSQL
 * backend can reach directly are sent to it instead. Anything else fails with a
 * class-not-registered error object.
 */
#include "platform/dataaccess/providers.h"

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/errors.h"

namespace tq::db {

HRESULT CreateDataSourceForProperties(const InitProperties& properties, const std::u16string& baseFolder,
                                      ComPtr<IDataSource>& dataSource) {
    dataSource = nullptr;
    const std::optional<std::u16string> provider = properties.Get(u"Provider");
    if (provider && IEquals(*provider, u"SQLite"))
        return CreateSqliteDataSource(properties, baseFolder, dataSource);
    if (IsPostgresProvider(properties)) return CreatePostgresDataSource(properties, dataSource);
    if (IsOdbcProvider(properties)) {
        if (TakesPostgresFastPath(properties)) return CreatePostgresDataSource(properties, dataSource);
        return CreateOdbcDataSource(properties, dataSource);
    }
    // This is reached only when no backend claimed the link. An absent or empty Provider gets its
    // own message, built from the masked property text.
    if (!provider || provider->empty())
        return ProviderError(REGDB_E_CLASSNOTREG, IID_IDataInitialize, u"Data Link",
                             FormatW(u"The data link names no provider (no Provider key): %ls",
                                     VisibleText(properties.ToMaskedString())));
    return ProviderError(
        REGDB_E_CLASSNOTREG, IID_IDataInitialize, u"Data Link",
        FormatW(u"The provider '%ls' named in the data link is not known here.", VisibleText(*provider)));
}

}  // namespace tq::db
