#include "dataservices/tqdbbackup/tqdbbackup/wizardmodule.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "dataservices/tqdbbackup/tqdbbackup/tqdbbackupapp.h"
#include "dataservices/tqdbbackup/tqdbbackupdlgs/wizardentry.h"
#include "platform/crt/files.h"

// The module's file name, and the installed library folder relative to the
// program's folder (absolute when the library folder was configured so).
#ifndef TQ_WIZARD_MODULE_FILE
#define TQ_WIZARD_MODULE_FILE "libtqwizard.so"
#endif
#ifndef TQ_WIZARD_MODULE_DIR
#define TQ_WIZARD_MODULE_DIR "../lib/tqdbbackup"
#endif

namespace tq {

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string LoaderError() {
    const char* text = ::dlerror();
    return text ? text : "the loader gives no reason";
}

// The folder of the running program as the system spells it (links
// resolved); empty when the system does not say.
std::string ProgramDirectory() {
    std::string path;
    if (GetModuleFileNativePath(path) != 0) return {};
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> WizardModulePaths(const std::string& programFolder) {
    namespace fs = std::filesystem;
    const fs::path folder(programFolder);
    return {
        (folder / TQ_WIZARD_MODULE_FILE).lexically_normal().string(),
        (folder / TQ_WIZARD_MODULE_DIR / TQ_WIZARD_MODULE_FILE).lexically_normal().string(),
    };
}

std::string WizardModulePath() {
    const std::string folder = ProgramDirectory();
    // Without the program's own location there is no safe place to look:
    // a relative name would be searched along the library path.
    if (folder.empty()) return {};
    const std::vector<std::string> paths = WizardModulePaths(folder);
    for (const std::string& path : paths) {
        if (Exists(path)) return path;
    }
    return paths.back();
}

int RunWizardModule(const std::u16string& programFolder) {
    const std::string path = WizardModulePath();
    std::string cause;
    WizardEntry entry = nullptr;
    if (path.empty()) {
        cause = "the program's own location (/proc/self/exe) is not known";
    } else if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // Never closed: Qt keeps threads and handlers that outlive the wizard.
        entry = reinterpret_cast<WizardEntry>(::dlsym(module, kWizardEntryName));
        if (!entry) cause = LoaderError();
    } else {
        cause = LoaderError();
    }
    if (!entry) {
        // The loader usually names the file itself; it is named once.
        if (!path.empty() && cause.compare(0, path.size() + 2, path + ": ") == 0) {
            cause.erase(0, path.size() + 2);
        }
        std::fprintf(stderr,
                     "tqdbbackup: the wizard cannot be loaded from %s: %s; for unattended jobs use /Backup "
                     "or /Restore (see --help).\n",
                     path.empty() ? "its module" : path.c_str(), cause.c_str());
        return kExitUsage;
    }
    return entry(programFolder.data(), programFolder.size());
}

}  // namespace tq
