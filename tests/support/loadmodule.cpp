// tq_loadmodule <module>: loads the wizard module as the program does (every
// symbol bound at once) and looks up its entry; says why when it cannot. The
// install test runs it on the installed module, whose own run path has to
// find the core library.
#include <dlfcn.h>

#include <cstdio>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/wizardentry.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tq_loadmodule <module>\n");
        return 2;
    }
    void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module || !::dlsym(module, tq::kWizardEntryName)) {
        std::fprintf(stderr, "tq_loadmodule: %s\n", ::dlerror());
        return 1;
    }
    return 0;
}
