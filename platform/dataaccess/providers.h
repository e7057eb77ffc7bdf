// Which backend serves a data link, and the backends' entry points.
#pragma once

#include <string>

#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/datalink.h"

namespace tq::db {

// Makes the (not yet initialised) data source for parsed properties: SQLite
// for "Provider=SQLite"; libpq for "Provider=PostgreSQL" and for psqlODBC
// links that name a server and a database; ODBC for MSDASQL, a DSN, or a
// Windows provider that is translated to an ODBC connection string. An unknown provider fails with
// an error object that names it. baseFolder resolves a relative SQLite file.
HRESULT CreateDataSourceForProperties(const InitProperties& properties, const std::u16string& baseFolder,
                                      ComPtr<IDataSource>& dataSource);

// True for the providers the ODBC backend serves: MSDASQL, a bare DSN or
// Driver connection, and the Windows providers it translates.
bool IsOdbcProvider(const InitProperties& properties);

// Backend entry points.
HRESULT CreateSqliteDataSource(const InitProperties& properties, const std::u16string& baseFolder,
                               ComPtr<IDataSource>& dataSource);
// An SQLite database in memory (not yet initialised): see OpenMemoryDataSource.
HRESULT CreateSqliteMemoryDataSource(ComPtr<IDataSource>& dataSource);
HRESULT CreateOdbcDataSource(const InitProperties& properties, ComPtr<IDataSource>& dataSource);

// PostgreSQL over libpq: "Provider=PostgreSQL", and the psqlODBC links it can
// reach directly (see pqdatasource.cpp).
bool IsPostgresProvider(const InitProperties& properties);
bool TakesPostgresFastPath(const InitProperties& properties);
HRESULT CreatePostgresDataSource(const InitProperties& properties, ComPtr<IDataSource>& dataSource);

}  // namespace tq::db
