// Leak checking: the Vulkan loader unloads the driver and the layers when the last instance is
// destroyed, and memory they keep for the whole process is then reported from an "unknown
// module" that no suppression can name. Holding the software driver the tests run on, and the
// validation layer they turn on, keeps their names on those reports (tools/lsan.supp).
// Elsewhere the libraries are absent and this does nothing.
#include <dlfcn.h>

namespace {
struct Keep_Driver_Loaded {
    Keep_Driver_Loaded() {
        dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
} keep_driver_loaded;
} // namespace
