// Blocks and constants shared by the programs. Matrices arrive as the engine's row-major Matrix4
// copied verbatim, hence row_major everywhere: M * v then means what it means on the CPU.

// One camera slot of the frame's camera buffer, chosen by the set's dynamic offset (264 bytes).
#define CAMERA_BLOCK(SET, BINDING)                                         \
    layout(std140, row_major, set = SET, binding = BINDING) uniform Camera { \
        mat4 view;                                                         \
        mat4 projection;                                                   \
        mat4 view_projection;                                              \
        mat4 inverse_view;                                                 \
        float time;                                                        \
        float delta_time;                                                  \
    } camera;

// The shadow-pass matrices (256 bytes); bound at set 0 by the shadow pass.
#define SHADOW_BLOCK(SET, BINDING)                                              \
    layout(std140, row_major, set = SET, binding = BINDING) uniform Shadow {    \
        mat4 view;                                                              \
        mat4 projection;                                                        \
        mat4 view_projection;                                                   \
        mat4 inverse_view;                                                      \
    } shadow;

// One object slot of the frame's object buffer, chosen by dynamic offset (76 bytes).
#define OBJECT_BLOCK(SET, BINDING)                                                   \
    layout(std430, row_major, set = SET, binding = BINDING) readonly buffer Object { \
        mat4 model;                                                                  \
        vec3 color;                                                                  \
    } object;
