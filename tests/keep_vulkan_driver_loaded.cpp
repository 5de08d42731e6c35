// Leak checking: the Vulkan loader unloads the driver when the last instance is destroyed, and
// memory the driver keeps for the whole process is then reported from an "unknown module" that
// no suppression can name. Holding the software driver the tests run on keeps its name on those
// reports (tools/lsan.supp). Elsewhere the library is absent and this does nothing.
#include <dlfcn.h>

namespace {
struct Keep_Driver_Loaded {
    Keep_Driver_Loaded() { dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); }
} keep_driver_loaded;
} // namespace
