// The workspace catalogue of an installation: Broker.ini beside the program
// (or, for an installed program, in the system's configuration folder) names
// the folder that holds Workspaces.lst, which lists the workspaces by display
// name and folder. The wizard's backup page offers them by name.
#pragma once

#include <string>
#include <vector>

#include "diagnostics/tqcomexception.h"
#include "platform/crt/textfile.h"

namespace tq {

// Longest values accepted. A longer value is refused with a message that
// names it: a cut path would name another folder.
constexpr std::size_t kMaxBrokerValue = 1023;
constexpr std::size_t kMaxCatalogueName = 255;
constexpr std::size_t kMaxCataloguePath = 4095;

// Reads the next line of an open text file into line, with its final line
// feed. False at the end of the file, on a read error, or when nothing was
// read.
bool ReadTextLine(Utf8TextReader& file, std::u16string& line);

// The folder of the running program, without a final "/".
std::u16string ProgramFolder();

// The Broker.ini of an installed program, where administrators keep
// configuration (/etc/tq/Broker.ini for a program installed below /usr).
std::u16string SystemCataloguePath();

// The Broker.ini the program reads: programFolder/Broker.ini when that file
// exists (a program run from its build or unpacked folder), else
// systemCatalogue.
std::u16string CataloguePath(const std::u16string& programFolder,
                             const std::u16string& systemCatalogue = SystemCataloguePath());

// The workspaces folder named by the Broker.ini that CataloguePath chooses,
// or empty text when it has no usable WorkspacesFolder line. Raises
// TQComException when the file cannot be opened (the message names every
// place looked at) or the value is too long.
std::u16string GetWorkspacesFolder(const std::u16string& programFolder,
                                   const std::u16string& systemCatalogue = SystemCataloguePath());
// The same from a Broker.ini named by its path (an installed program's, given
// on the command line); a value starting with "." is relative to its folder.
std::u16string GetWorkspacesFolderFromFile(const std::u16string& brokerIni);

struct CatalogueEntry {
    std::u16string name;
    std::u16string folder;  // the entry's path joined to the workspaces folder
};

// Reads workspacesFolder/Workspaces.lst into entries, sorted by name (case
// ignored; equal names keep their file order). Raises TQComException, inside
// ex, with the message for each way this fails.
void LoadWorkspaceCatalogue(TQComException& ex, const std::u16string& workspacesFolder,
                            std::vector<CatalogueEntry>& entries);

// The backup file proposed for an entry: its folder, its name, ".tqbkp".
std::u16string ProposedBackupFile(const CatalogueEntry& entry);

}  // namespace tq
