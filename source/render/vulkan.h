// vulkan: everything Vulkan that exists once per process. The loader opened at run time and the
// three function tables, the instance with its validation layer and debug callback, the device
// and graphics queue, the five memory blocks with their sub-allocators (gpu_memory), the
// per-thread command and descriptor pools, the window surface, the four render passes of the
// frame, the swapchain and its re-creation, and the small utilities every rendering module uses:
// one-time command buffers, debug names, render targets and sampled textures.
// Start-up calls init_vulkan once; rendering, pipeline, sprite_batch, assets and the editor's
// picking reach the context through `vk` and the thread's pools through `vk_thread`.
// The frames in flight belong to rendering: when an acquire reports the swapchain stale,
// rendering releases them and rebuilds the swapchain and its full-screen targets.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h> // the build defines VK_NO_PROTOTYPES: calls go through the tables

#include "assets/assets.h"
#include "base/base.h"
#include "render/gpu_memory.h"
#include "render/quality.h"

// ---------------------------------------------------------------------------------------------
// Function tables, filled by name at run time. A command the driver does not provide stays
// null. Call as vkd.vkCmdDraw(...), vki.vkGetPhysicalDeviceProperties(...).
// ---------------------------------------------------------------------------------------------

#define VULKAN_LOADER_COMMANDS(X) \
    X(vkCreateInstance) X(vkGetInstanceProcAddr) X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceLayerProperties) X(vkEnumerateInstanceVersion)

#define VULKAN_INSTANCE_COMMANDS(X) \
    X(vkDestroyInstance) X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceFeatures) \
    X(vkGetPhysicalDeviceFormatProperties) X(vkGetPhysicalDeviceImageFormatProperties) \
    X(vkGetPhysicalDeviceProperties) X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetPhysicalDeviceMemoryProperties) X(vkGetDeviceProcAddr) X(vkCreateDevice) \
    X(vkEnumerateDeviceExtensionProperties) X(vkEnumerateDeviceLayerProperties) \
    X(vkGetPhysicalDeviceSparseImageFormatProperties) X(vkEnumeratePhysicalDeviceGroups) \
    X(vkGetPhysicalDeviceFeatures2) X(vkGetPhysicalDeviceProperties2) \
    X(vkGetPhysicalDeviceFormatProperties2) X(vkGetPhysicalDeviceImageFormatProperties2) \
    X(vkGetPhysicalDeviceQueueFamilyProperties2) X(vkGetPhysicalDeviceMemoryProperties2) \
    X(vkGetPhysicalDeviceSparseImageFormatProperties2) X(vkGetPhysicalDeviceExternalBufferProperties) \
    X(vkGetPhysicalDeviceExternalFenceProperties) X(vkGetPhysicalDeviceExternalSemaphoreProperties) \
    X(vkGetPhysicalDeviceToolProperties) X(vkDestroySurfaceKHR) X(vkGetPhysicalDeviceSurfaceSupportKHR) \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) X(vkGetPhysicalDeviceSurfaceFormatsKHR) \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR) X(vkGetPhysicalDevicePresentRectanglesKHR) \
    X(vkGetPhysicalDeviceDisplayPropertiesKHR) X(vkGetPhysicalDeviceDisplayPlanePropertiesKHR) \
    X(vkGetDisplayPlaneSupportedDisplaysKHR) X(vkGetDisplayModePropertiesKHR) X(vkCreateDisplayModeKHR) \
    X(vkGetDisplayPlaneCapabilitiesKHR) X(vkCreateDisplayPlaneSurfaceKHR) \
    X(vkGetPhysicalDeviceVideoCapabilitiesKHR) X(vkGetPhysicalDeviceVideoFormatPropertiesKHR) \
    X(vkGetPhysicalDeviceFeatures2KHR) X(vkGetPhysicalDeviceProperties2KHR) \
    X(vkGetPhysicalDeviceFormatProperties2KHR) X(vkGetPhysicalDeviceImageFormatProperties2KHR) \
    X(vkGetPhysicalDeviceQueueFamilyProperties2KHR) X(vkGetPhysicalDeviceMemoryProperties2KHR) \
    X(vkGetPhysicalDeviceSparseImageFormatProperties2KHR) X(vkEnumeratePhysicalDeviceGroupsKHR) \
    X(vkGetPhysicalDeviceExternalBufferPropertiesKHR) X(vkGetPhysicalDeviceExternalSemaphorePropertiesKHR) \
    X(vkGetPhysicalDeviceExternalFencePropertiesKHR) \
    X(vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR) \
    X(vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR) X(vkGetPhysicalDeviceSurfaceCapabilities2KHR) \
    X(vkGetPhysicalDeviceSurfaceFormats2KHR) X(vkGetPhysicalDeviceDisplayProperties2KHR) \
    X(vkGetPhysicalDeviceDisplayPlaneProperties2KHR) X(vkGetDisplayModeProperties2KHR) \
    X(vkGetDisplayPlaneCapabilities2KHR) X(vkGetPhysicalDeviceFragmentShadingRatesKHR) \
    X(vkCreateDebugReportCallbackEXT) X(vkDestroyDebugReportCallbackEXT) X(vkDebugReportMessageEXT) \
    X(vkGetPhysicalDeviceExternalImageFormatPropertiesNV) X(vkReleaseDisplayEXT) \
    X(vkGetPhysicalDeviceSurfaceCapabilities2EXT) X(vkCreateDebugUtilsMessengerEXT) \
    X(vkDestroyDebugUtilsMessengerEXT) X(vkSubmitDebugUtilsMessageEXT) \
    X(vkGetPhysicalDeviceMultisamplePropertiesEXT) X(vkGetPhysicalDeviceCalibrateableTimeDomainsEXT) \
    X(vkGetPhysicalDeviceToolPropertiesEXT) X(vkGetPhysicalDeviceCooperativeMatrixPropertiesNV) \
    X(vkGetPhysicalDeviceSupportedFramebufferMixedSamplesCombinationsNV) X(vkCreateHeadlessSurfaceEXT) \
    X(vkAcquireDrmDisplayEXT) X(vkGetDrmDisplayEXT) X(vkGetInstanceProcAddrLUNARG) \
    X(vkGetPhysicalDeviceOpticalFlowImageFormatsNV)

#define VULKAN_DEVICE_COMMANDS(X) \
    X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkQueueSubmit) X(vkQueueWaitIdle) X(vkDeviceWaitIdle) \
    X(vkAllocateMemory) X(vkFreeMemory) X(vkMapMemory) X(vkUnmapMemory) X(vkFlushMappedMemoryRanges) \
    X(vkInvalidateMappedMemoryRanges) X(vkGetDeviceMemoryCommitment) X(vkBindBufferMemory) \
    X(vkBindImageMemory) X(vkGetBufferMemoryRequirements) X(vkGetImageMemoryRequirements) \
    X(vkGetImageSparseMemoryRequirements) X(vkQueueBindSparse) X(vkCreateFence) X(vkDestroyFence) \
    X(vkResetFences) X(vkGetFenceStatus) X(vkWaitForFences) X(vkCreateSemaphore) X(vkDestroySemaphore) \
    X(vkCreateEvent) X(vkDestroyEvent) X(vkGetEventStatus) X(vkSetEvent) X(vkResetEvent) \
    X(vkCreateQueryPool) X(vkDestroyQueryPool) X(vkGetQueryPoolResults) X(vkCreateBuffer) X(vkDestroyBuffer) \
    X(vkCreateBufferView) X(vkDestroyBufferView) X(vkCreateImage) X(vkDestroyImage) \
    X(vkGetImageSubresourceLayout) X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateShaderModule) \
    X(vkDestroyShaderModule) X(vkCreatePipelineCache) X(vkDestroyPipelineCache) X(vkGetPipelineCacheData) \
    X(vkMergePipelineCaches) X(vkCreateGraphicsPipelines) X(vkCreateComputePipelines) X(vkDestroyPipeline) \
    X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateSampler) X(vkDestroySampler) \
    X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) X(vkCreateDescriptorPool) \
    X(vkDestroyDescriptorPool) X(vkResetDescriptorPool) X(vkAllocateDescriptorSets) X(vkFreeDescriptorSets) \
    X(vkUpdateDescriptorSets) X(vkCreateFramebuffer) X(vkDestroyFramebuffer) X(vkCreateRenderPass) \
    X(vkDestroyRenderPass) X(vkGetRenderAreaGranularity) X(vkCreateCommandPool) X(vkDestroyCommandPool) \
    X(vkResetCommandPool) X(vkAllocateCommandBuffers) X(vkFreeCommandBuffers) X(vkBeginCommandBuffer) \
    X(vkEndCommandBuffer) X(vkResetCommandBuffer) X(vkCmdBindPipeline) X(vkCmdSetViewport) \
    X(vkCmdSetScissor) X(vkCmdSetLineWidth) X(vkCmdSetDepthBias) X(vkCmdSetBlendConstants) \
    X(vkCmdSetDepthBounds) X(vkCmdSetStencilCompareMask) X(vkCmdSetStencilWriteMask) \
    X(vkCmdSetStencilReference) X(vkCmdBindDescriptorSets) X(vkCmdBindIndexBuffer) X(vkCmdBindVertexBuffers) \
    X(vkCmdDraw) X(vkCmdDrawIndexed) X(vkCmdDrawIndirect) X(vkCmdDrawIndexedIndirect) X(vkCmdDispatch) \
    X(vkCmdDispatchIndirect) X(vkCmdCopyBuffer) X(vkCmdCopyImage) X(vkCmdBlitImage) \
    X(vkCmdCopyBufferToImage) X(vkCmdCopyImageToBuffer) X(vkCmdUpdateBuffer) X(vkCmdFillBuffer) \
    X(vkCmdClearColorImage) X(vkCmdClearDepthStencilImage) X(vkCmdClearAttachments) X(vkCmdResolveImage) \
    X(vkCmdSetEvent) X(vkCmdResetEvent) X(vkCmdWaitEvents) X(vkCmdPipelineBarrier) X(vkCmdBeginQuery) \
    X(vkCmdEndQuery) X(vkCmdResetQueryPool) X(vkCmdWriteTimestamp) X(vkCmdCopyQueryPoolResults) \
    X(vkCmdPushConstants) X(vkCmdBeginRenderPass) X(vkCmdNextSubpass) X(vkCmdEndRenderPass) \
    X(vkCmdExecuteCommands) X(vkBindBufferMemory2) X(vkBindImageMemory2) \
    X(vkGetDeviceGroupPeerMemoryFeatures) X(vkCmdSetDeviceMask) X(vkCmdDispatchBase) \
    X(vkGetImageMemoryRequirements2) X(vkGetBufferMemoryRequirements2) \
    X(vkGetImageSparseMemoryRequirements2) X(vkTrimCommandPool) X(vkGetDeviceQueue2) \
    X(vkCreateSamplerYcbcrConversion) X(vkDestroySamplerYcbcrConversion) X(vkCreateDescriptorUpdateTemplate) \
    X(vkDestroyDescriptorUpdateTemplate) X(vkUpdateDescriptorSetWithTemplate) \
    X(vkGetDescriptorSetLayoutSupport) X(vkCmdDrawIndirectCount) X(vkCmdDrawIndexedIndirectCount) \
    X(vkCreateRenderPass2) X(vkCmdBeginRenderPass2) X(vkCmdNextSubpass2) X(vkCmdEndRenderPass2) \
    X(vkResetQueryPool) X(vkGetSemaphoreCounterValue) X(vkWaitSemaphores) X(vkSignalSemaphore) \
    X(vkGetBufferDeviceAddress) X(vkGetBufferOpaqueCaptureAddress) X(vkGetDeviceMemoryOpaqueCaptureAddress) \
    X(vkCreatePrivateDataSlot) X(vkDestroyPrivateDataSlot) X(vkSetPrivateData) X(vkGetPrivateData) \
    X(vkCmdSetEvent2) X(vkCmdResetEvent2) X(vkCmdWaitEvents2) X(vkCmdPipelineBarrier2) \
    X(vkCmdWriteTimestamp2) X(vkQueueSubmit2) X(vkCmdCopyBuffer2) X(vkCmdCopyImage2) \
    X(vkCmdCopyBufferToImage2) X(vkCmdCopyImageToBuffer2) X(vkCmdBlitImage2) X(vkCmdResolveImage2) \
    X(vkCmdBeginRendering) X(vkCmdEndRendering) X(vkCmdSetCullMode) X(vkCmdSetFrontFace) \
    X(vkCmdSetPrimitiveTopology) X(vkCmdSetViewportWithCount) X(vkCmdSetScissorWithCount) \
    X(vkCmdBindVertexBuffers2) X(vkCmdSetDepthTestEnable) X(vkCmdSetDepthWriteEnable) \
    X(vkCmdSetDepthCompareOp) X(vkCmdSetDepthBoundsTestEnable) X(vkCmdSetStencilTestEnable) \
    X(vkCmdSetStencilOp) X(vkCmdSetRasterizerDiscardEnable) X(vkCmdSetDepthBiasEnable) \
    X(vkCmdSetPrimitiveRestartEnable) X(vkGetDeviceBufferMemoryRequirements) \
    X(vkGetDeviceImageMemoryRequirements) X(vkGetDeviceImageSparseMemoryRequirements) \
    X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR) X(vkGetSwapchainImagesKHR) X(vkAcquireNextImageKHR) \
    X(vkQueuePresentKHR) X(vkGetDeviceGroupPresentCapabilitiesKHR) X(vkGetDeviceGroupSurfacePresentModesKHR) \
    X(vkAcquireNextImage2KHR) X(vkCreateSharedSwapchainsKHR) X(vkCreateVideoSessionKHR) \
    X(vkDestroyVideoSessionKHR) X(vkGetVideoSessionMemoryRequirementsKHR) X(vkBindVideoSessionMemoryKHR) \
    X(vkCreateVideoSessionParametersKHR) X(vkUpdateVideoSessionParametersKHR) \
    X(vkDestroyVideoSessionParametersKHR) X(vkCmdBeginVideoCodingKHR) X(vkCmdEndVideoCodingKHR) \
    X(vkCmdControlVideoCodingKHR) X(vkCmdDecodeVideoKHR) X(vkCmdBeginRenderingKHR) X(vkCmdEndRenderingKHR) \
    X(vkGetDeviceGroupPeerMemoryFeaturesKHR) X(vkCmdSetDeviceMaskKHR) X(vkCmdDispatchBaseKHR) \
    X(vkTrimCommandPoolKHR) X(vkGetMemoryFdKHR) X(vkGetMemoryFdPropertiesKHR) X(vkImportSemaphoreFdKHR) \
    X(vkGetSemaphoreFdKHR) X(vkCmdPushDescriptorSetKHR) X(vkCmdPushDescriptorSetWithTemplateKHR) \
    X(vkCreateDescriptorUpdateTemplateKHR) X(vkDestroyDescriptorUpdateTemplateKHR) \
    X(vkUpdateDescriptorSetWithTemplateKHR) X(vkCreateRenderPass2KHR) X(vkCmdBeginRenderPass2KHR) \
    X(vkCmdNextSubpass2KHR) X(vkCmdEndRenderPass2KHR) X(vkGetSwapchainStatusKHR) X(vkImportFenceFdKHR) \
    X(vkGetFenceFdKHR) X(vkAcquireProfilingLockKHR) X(vkReleaseProfilingLockKHR) \
    X(vkGetImageMemoryRequirements2KHR) X(vkGetBufferMemoryRequirements2KHR) \
    X(vkGetImageSparseMemoryRequirements2KHR) X(vkCreateSamplerYcbcrConversionKHR) \
    X(vkDestroySamplerYcbcrConversionKHR) X(vkBindBufferMemory2KHR) X(vkBindImageMemory2KHR) \
    X(vkGetDescriptorSetLayoutSupportKHR) X(vkCmdDrawIndirectCountKHR) X(vkCmdDrawIndexedIndirectCountKHR) \
    X(vkGetSemaphoreCounterValueKHR) X(vkWaitSemaphoresKHR) X(vkSignalSemaphoreKHR) \
    X(vkCmdSetFragmentShadingRateKHR) X(vkWaitForPresentKHR) X(vkGetBufferDeviceAddressKHR) \
    X(vkGetBufferOpaqueCaptureAddressKHR) X(vkGetDeviceMemoryOpaqueCaptureAddressKHR) \
    X(vkCreateDeferredOperationKHR) X(vkDestroyDeferredOperationKHR) \
    X(vkGetDeferredOperationMaxConcurrencyKHR) X(vkGetDeferredOperationResultKHR) \
    X(vkDeferredOperationJoinKHR) X(vkGetPipelineExecutablePropertiesKHR) \
    X(vkGetPipelineExecutableStatisticsKHR) X(vkGetPipelineExecutableInternalRepresentationsKHR) \
    X(vkCmdSetEvent2KHR) X(vkCmdResetEvent2KHR) X(vkCmdWaitEvents2KHR) X(vkCmdPipelineBarrier2KHR) \
    X(vkCmdWriteTimestamp2KHR) X(vkQueueSubmit2KHR) X(vkCmdWriteBufferMarker2AMD) \
    X(vkGetQueueCheckpointData2NV) X(vkCmdCopyBuffer2KHR) X(vkCmdCopyImage2KHR) \
    X(vkCmdCopyBufferToImage2KHR) X(vkCmdCopyImageToBuffer2KHR) X(vkCmdBlitImage2KHR) \
    X(vkCmdResolveImage2KHR) X(vkCmdTraceRaysIndirect2KHR) X(vkGetDeviceBufferMemoryRequirementsKHR) \
    X(vkGetDeviceImageMemoryRequirementsKHR) X(vkGetDeviceImageSparseMemoryRequirementsKHR) \
    X(vkDebugMarkerSetObjectTagEXT) X(vkDebugMarkerSetObjectNameEXT) X(vkCmdDebugMarkerBeginEXT) \
    X(vkCmdDebugMarkerEndEXT) X(vkCmdDebugMarkerInsertEXT) X(vkCmdBindTransformFeedbackBuffersEXT) \
    X(vkCmdBeginTransformFeedbackEXT) X(vkCmdEndTransformFeedbackEXT) X(vkCmdBeginQueryIndexedEXT) \
    X(vkCmdEndQueryIndexedEXT) X(vkCmdDrawIndirectByteCountEXT) X(vkCreateCuModuleNVX) \
    X(vkCreateCuFunctionNVX) X(vkDestroyCuModuleNVX) X(vkDestroyCuFunctionNVX) X(vkCmdCuLaunchKernelNVX) \
    X(vkGetImageViewHandleNVX) X(vkGetImageViewAddressNVX) X(vkCmdDrawIndirectCountAMD) \
    X(vkCmdDrawIndexedIndirectCountAMD) X(vkGetShaderInfoAMD) X(vkCmdBeginConditionalRenderingEXT) \
    X(vkCmdEndConditionalRenderingEXT) X(vkCmdSetViewportWScalingNV) X(vkDisplayPowerControlEXT) \
    X(vkRegisterDeviceEventEXT) X(vkRegisterDisplayEventEXT) X(vkGetSwapchainCounterEXT) \
    X(vkGetRefreshCycleDurationGOOGLE) X(vkGetPastPresentationTimingGOOGLE) X(vkCmdSetDiscardRectangleEXT) \
    X(vkSetHdrMetadataEXT) X(vkSetDebugUtilsObjectNameEXT) X(vkSetDebugUtilsObjectTagEXT) \
    X(vkQueueBeginDebugUtilsLabelEXT) X(vkQueueEndDebugUtilsLabelEXT) X(vkQueueInsertDebugUtilsLabelEXT) \
    X(vkCmdBeginDebugUtilsLabelEXT) X(vkCmdEndDebugUtilsLabelEXT) X(vkCmdInsertDebugUtilsLabelEXT) \
    X(vkCmdSetSampleLocationsEXT) X(vkGetImageDrmFormatModifierPropertiesEXT) X(vkCreateValidationCacheEXT) \
    X(vkDestroyValidationCacheEXT) X(vkMergeValidationCachesEXT) X(vkGetValidationCacheDataEXT) \
    X(vkCmdBindShadingRateImageNV) X(vkCmdSetViewportShadingRatePaletteNV) X(vkCmdSetCoarseSampleOrderNV) \
    X(vkCreateAccelerationStructureNV) X(vkDestroyAccelerationStructureNV) \
    X(vkGetAccelerationStructureMemoryRequirementsNV) X(vkBindAccelerationStructureMemoryNV) \
    X(vkCmdBuildAccelerationStructureNV) X(vkCmdCopyAccelerationStructureNV) X(vkCmdTraceRaysNV) \
    X(vkCreateRayTracingPipelinesNV) X(vkGetRayTracingShaderGroupHandlesKHR) \
    X(vkGetRayTracingShaderGroupHandlesNV) X(vkGetAccelerationStructureHandleNV) \
    X(vkCmdWriteAccelerationStructuresPropertiesNV) X(vkCompileDeferredNV) \
    X(vkGetMemoryHostPointerPropertiesEXT) X(vkCmdWriteBufferMarkerAMD) X(vkGetCalibratedTimestampsEXT) \
    X(vkCmdDrawMeshTasksNV) X(vkCmdDrawMeshTasksIndirectNV) X(vkCmdDrawMeshTasksIndirectCountNV) \
    X(vkCmdSetExclusiveScissorNV) X(vkCmdSetCheckpointNV) X(vkGetQueueCheckpointDataNV) \
    X(vkInitializePerformanceApiINTEL) X(vkUninitializePerformanceApiINTEL) \
    X(vkCmdSetPerformanceMarkerINTEL) X(vkCmdSetPerformanceStreamMarkerINTEL) \
    X(vkCmdSetPerformanceOverrideINTEL) X(vkAcquirePerformanceConfigurationINTEL) \
    X(vkReleasePerformanceConfigurationINTEL) X(vkQueueSetPerformanceConfigurationINTEL) \
    X(vkGetPerformanceParameterINTEL) X(vkSetLocalDimmingAMD) X(vkGetBufferDeviceAddressEXT) \
    X(vkCmdSetLineStippleEXT) X(vkResetQueryPoolEXT) X(vkCmdSetCullModeEXT) X(vkCmdSetFrontFaceEXT) \
    X(vkCmdSetPrimitiveTopologyEXT) X(vkCmdSetViewportWithCountEXT) X(vkCmdSetScissorWithCountEXT) \
    X(vkCmdBindVertexBuffers2EXT) X(vkCmdSetDepthTestEnableEXT) X(vkCmdSetDepthWriteEnableEXT) \
    X(vkCmdSetDepthCompareOpEXT) X(vkCmdSetDepthBoundsTestEnableEXT) X(vkCmdSetStencilTestEnableEXT) \
    X(vkCmdSetStencilOpEXT) X(vkReleaseSwapchainImagesEXT) X(vkGetGeneratedCommandsMemoryRequirementsNV) \
    X(vkCmdPreprocessGeneratedCommandsNV) X(vkCmdExecuteGeneratedCommandsNV) \
    X(vkCmdBindPipelineShaderGroupNV) X(vkCreateIndirectCommandsLayoutNV) \
    X(vkDestroyIndirectCommandsLayoutNV) X(vkCreatePrivateDataSlotEXT) X(vkDestroyPrivateDataSlotEXT) \
    X(vkSetPrivateDataEXT) X(vkGetPrivateDataEXT) X(vkGetDescriptorSetLayoutSizeEXT) \
    X(vkGetDescriptorSetLayoutBindingOffsetEXT) X(vkGetDescriptorEXT) X(vkCmdBindDescriptorBuffersEXT) \
    X(vkCmdSetDescriptorBufferOffsetsEXT) X(vkCmdBindDescriptorBufferEmbeddedSamplersEXT) \
    X(vkGetBufferOpaqueCaptureDescriptorDataEXT) X(vkGetImageOpaqueCaptureDescriptorDataEXT) \
    X(vkGetImageViewOpaqueCaptureDescriptorDataEXT) X(vkGetSamplerOpaqueCaptureDescriptorDataEXT) \
    X(vkGetAccelerationStructureOpaqueCaptureDescriptorDataEXT) X(vkCmdSetFragmentShadingRateEnumNV) \
    X(vkGetImageSubresourceLayout2EXT) X(vkGetDeviceFaultInfoEXT) X(vkCmdSetVertexInputEXT) \
    X(vkGetDeviceSubpassShadingMaxWorkgroupSizeHUAWEI) X(vkCmdSubpassShadingHUAWEI) \
    X(vkCmdBindInvocationMaskHUAWEI) X(vkGetMemoryRemoteAddressNV) X(vkGetPipelinePropertiesEXT) \
    X(vkCmdSetPatchControlPointsEXT) X(vkCmdSetRasterizerDiscardEnableEXT) X(vkCmdSetDepthBiasEnableEXT) \
    X(vkCmdSetLogicOpEXT) X(vkCmdSetPrimitiveRestartEnableEXT) X(vkCmdSetColorWriteEnableEXT) \
    X(vkCmdDrawMultiEXT) X(vkCmdDrawMultiIndexedEXT) X(vkCreateMicromapEXT) X(vkDestroyMicromapEXT) \
    X(vkCmdBuildMicromapsEXT) X(vkBuildMicromapsEXT) X(vkCopyMicromapEXT) X(vkCopyMicromapToMemoryEXT) \
    X(vkCopyMemoryToMicromapEXT) X(vkWriteMicromapsPropertiesEXT) X(vkCmdCopyMicromapEXT) \
    X(vkCmdCopyMicromapToMemoryEXT) X(vkCmdCopyMemoryToMicromapEXT) X(vkCmdWriteMicromapsPropertiesEXT) \
    X(vkGetDeviceMicromapCompatibilityEXT) X(vkGetMicromapBuildSizesEXT) X(vkCmdDrawClusterHUAWEI) \
    X(vkCmdDrawClusterIndirectHUAWEI) X(vkSetDeviceMemoryPriorityEXT) \
    X(vkGetDescriptorSetLayoutHostMappingInfoVALVE) X(vkGetDescriptorSetHostMappingVALVE) \
    X(vkCmdCopyMemoryIndirectNV) X(vkCmdCopyMemoryToImageIndirectNV) X(vkCmdDecompressMemoryNV) \
    X(vkCmdDecompressMemoryIndirectCountNV) X(vkCmdSetTessellationDomainOriginEXT) \
    X(vkCmdSetDepthClampEnableEXT) X(vkCmdSetPolygonModeEXT) X(vkCmdSetRasterizationSamplesEXT) \
    X(vkCmdSetSampleMaskEXT) X(vkCmdSetAlphaToCoverageEnableEXT) X(vkCmdSetAlphaToOneEnableEXT) \
    X(vkCmdSetLogicOpEnableEXT) X(vkCmdSetColorBlendEnableEXT) X(vkCmdSetColorBlendEquationEXT) \
    X(vkCmdSetColorWriteMaskEXT) X(vkCmdSetRasterizationStreamEXT) \
    X(vkCmdSetConservativeRasterizationModeEXT) X(vkCmdSetExtraPrimitiveOverestimationSizeEXT) \
    X(vkCmdSetDepthClipEnableEXT) X(vkCmdSetSampleLocationsEnableEXT) X(vkCmdSetColorBlendAdvancedEXT) \
    X(vkCmdSetProvokingVertexModeEXT) X(vkCmdSetLineRasterizationModeEXT) X(vkCmdSetLineStippleEnableEXT) \
    X(vkCmdSetDepthClipNegativeOneToOneEXT) X(vkCmdSetViewportWScalingEnableNV) X(vkCmdSetViewportSwizzleNV) \
    X(vkCmdSetCoverageToColorEnableNV) X(vkCmdSetCoverageToColorLocationNV) \
    X(vkCmdSetCoverageModulationModeNV) X(vkCmdSetCoverageModulationTableEnableNV) \
    X(vkCmdSetCoverageModulationTableNV) X(vkCmdSetShadingRateImageEnableNV) \
    X(vkCmdSetRepresentativeFragmentTestEnableNV) X(vkCmdSetCoverageReductionModeNV) \
    X(vkGetShaderModuleIdentifierEXT) X(vkGetShaderModuleCreateInfoIdentifierEXT) \
    X(vkCreateOpticalFlowSessionNV) X(vkDestroyOpticalFlowSessionNV) X(vkBindOpticalFlowSessionImageNV) \
    X(vkCmdOpticalFlowExecuteNV) X(vkGetFramebufferTilePropertiesQCOM) \
    X(vkGetDynamicRenderingTilePropertiesQCOM) X(vkCreateAccelerationStructureKHR) \
    X(vkDestroyAccelerationStructureKHR) X(vkCmdBuildAccelerationStructuresKHR) \
    X(vkCmdBuildAccelerationStructuresIndirectKHR) X(vkBuildAccelerationStructuresKHR) \
    X(vkCopyAccelerationStructureKHR) X(vkCopyAccelerationStructureToMemoryKHR) \
    X(vkCopyMemoryToAccelerationStructureKHR) X(vkWriteAccelerationStructuresPropertiesKHR) \
    X(vkCmdCopyAccelerationStructureKHR) X(vkCmdCopyAccelerationStructureToMemoryKHR) \
    X(vkCmdCopyMemoryToAccelerationStructureKHR) X(vkGetAccelerationStructureDeviceAddressKHR) \
    X(vkCmdWriteAccelerationStructuresPropertiesKHR) X(vkGetDeviceAccelerationStructureCompatibilityKHR) \
    X(vkGetAccelerationStructureBuildSizesKHR) X(vkCmdTraceRaysKHR) X(vkCreateRayTracingPipelinesKHR) \
    X(vkGetRayTracingCaptureReplayShaderGroupHandlesKHR) X(vkCmdTraceRaysIndirectKHR) \
    X(vkGetRayTracingShaderGroupStackSizeKHR) X(vkCmdSetRayTracingPipelineStackSizeKHR) \
    X(vkCmdDrawMeshTasksEXT) X(vkCmdDrawMeshTasksIndirectEXT) X(vkCmdDrawMeshTasksIndirectCountEXT)

#define VULKAN_DECLARE_COMMAND(name) PFN_##name name = nullptr;
struct Vulkan_Loader_Commands {
    VULKAN_LOADER_COMMANDS(VULKAN_DECLARE_COMMAND)
};
struct Vulkan_Instance_Commands {
    VULKAN_INSTANCE_COMMANDS(VULKAN_DECLARE_COMMAND)
};
struct Vulkan_Device_Commands {
    VULKAN_DEVICE_COMMANDS(VULKAN_DECLARE_COMMAND)
};
#undef VULKAN_DECLARE_COMMAND

extern Vulkan_Loader_Commands vkl;
extern Vulkan_Instance_Commands vki;
extern Vulkan_Device_Commands vkd;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct Memory_Types {
    u32 cpu_memory = 0;
    u32 gpu_memory = 0;
    u32 shared_memory = 0;
};

struct Memory {
    VkDeviceMemory cpu_memory = VK_NULL_HANDLE;
    VkDeviceMemory gpu_memory = VK_NULL_HANDLE;
    VkDeviceMemory shared_memory = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    VkDeviceMemory frame_memory = VK_NULL_HANDLE;
};

struct Memory_Ptrs { // the GPU block is not mapped
    void *cpu_memory = nullptr;
    void *shared_memory = nullptr;
    void *staging_memory = nullptr;
    void *frame_memory = nullptr;
};

struct Allocators {
    GPU_LinearAllocator cpu;       // nothing lives here
    GPU_FreeListAllocator gpu;     // textures, meshes, picking images
    GPU_FreeListAllocator shared;  // per-frame buffers, sprite and text vertices; the default
    GPU_LinearAllocator staging;   // upload staging, reset after each upload
    GPU_LinearAllocator frame;     // reset at every frame start
};

struct Synchronization {
    std::mutex mutex_queue; // held for every vkQueueSubmit, vkQueueWaitIdle and vkQueuePresentKHR
};

struct Swapchain {
    VkSwapchainKHR handle = VK_NULL_HANDLE;
    u32 current_image = 0; // index from the last acquire
    std::vector<VkImage> images;
    bool initialized = false;
};

// Command and descriptor pools of one thread; every command buffer and descriptor set of the
// program comes from these.
struct Vulkan_Per_Thread {
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
};

struct Vulkan_Context {
    // Fixed values.
    static constexpr VkPresentModeKHR DEFAULT_PRESENT_MODE = VK_PRESENT_MODE_FIFO_KHR;
    static constexpr u64 CPU_MEMORY_SIZE = 0x10000000;
    static constexpr u64 GPU_MEMORY_SIZE = 0x10000000;
    static constexpr u64 SHARED_MEMORY_SIZE = 0x8000000;
    static constexpr u64 STAGING_MEMORY_SIZE = 0x10000000;
    static constexpr u64 FRAME_MEMORY_SIZE = 0x1000000;
    static constexpr VkFormat DEPTH_FRAMEBUFFER_FORMAT = VK_FORMAT_D32_SFLOAT;
    static constexpr bool SETUP_OBJECT_NAMES = true;
    static constexpr VkSemaphoreCreateInfo SemaphoreCreateInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};

    // The multisample count of the geometry and resolve passes and the pipelines drawn in
    // them: the quality's sample count (8 on the high preset, 1 on low), lowered to what the
    // device supports for both colour and depth attachments. Set by init_vulkan. With one
    // sample there is no resolve pass: the composition reads the geometry target itself.
    VkSampleCountFlagBits SAMPLE_COUNT = VK_SAMPLE_COUNT_8_BIT;
    // The scene: tone-mapped to [0, 1] by the shaders, so 8 bits a channel with sRGB encoding hold
    // it as exactly as the window shows it (blending and resolving stay linear). In the
    // composition's format (set with it), so the scene reaches the window as bytes copied.
    VkFormat COLOR_FRAMEBUFFER_FORMAT = VK_FORMAT_R8G8B8A8_SRGB;
    Render_Quality quality; // resolved from the command line and the device by init_vulkan

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE; // the first one enumerated
    VkPhysicalDeviceProperties physical_device_props = {};
    VkPhysicalDeviceMemoryProperties memory_properties = {};
    Memory_Types memory_types;
    Memory memory;
    Memory_Ptrs memory_ptrs;
    Allocators allocators;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue graphics_queue = VK_NULL_HANDLE; // queue 0 of family 0
    VkCommandBuffer command_buffer = VK_NULL_HANDLE; // allocated at start-up; nothing records into it
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSurfaceCapabilitiesKHR surface_capabilities = {}; // currentExtent: size of every full-screen target
    VkSurfaceFormatKHR surface_format = {};
    // The composition target: the swapchain's own channel order in its sRGB form, so the
    // hardware encodes on write and the frame reaches the swapchain by a plain copy of bytes
    // (a software device pays for a shader's encoding and a converting blit on every pixel).
    VkFormat composition_format = VK_FORMAT_R8G8B8A8_SRGB;
    bool composition_copies = false; // false: blitted, the surface stores another layout
    VkRenderPass geometry_render_pass = VK_NULL_HANDLE;
    VkRenderPass resolve_render_pass = VK_NULL_HANDLE;
    VkRenderPass composition_render_pass = VK_NULL_HANDLE;
    VkRenderPass shadow_render_pass = VK_NULL_HANDLE;
    Swapchain swapchain;
    // present_clear_frame's semaphores and fence, kept until shutdown: a present gives no sign of
    // when it stops waiting on its semaphore.
    VkSemaphore first_frame_semaphores[2] = {};
    VkFence first_frame_fence = VK_NULL_HANDLE;
    GPU_Buffer first_frame_row;
    Synchronization sync;
    std::vector<VkLayerProperties> available_layers;
    std::vector<VkExtensionProperties> available_extensions; // instance extensions
    VkPresentModeKHR current_present_mode = VK_PRESENT_MODE_FIFO_KHR;
    VkAllocationCallbacks *vk_allocator = nullptr; // passed to every create and destroy call
                                                   // except shader modules, pipeline layouts, pipelines

    // Beyond the fixed record: what start-up found and what tests read.
    bool validation_enabled = false;        // "VK_LAYER_KHRONOS_validation" is on
    bool debug_utils_enabled = false;       // object names can be set
    VkDebugReportCallbackEXT debug_report_callback = VK_NULL_HANDLE;
    std::vector<VkPresentModeKHR> present_modes; // what the surface supports
    std::atomic<u32> validation_error_count{0};   // error reports of the debug callback for this context
    Vulkan_Per_Thread main_thread;               // the main thread's pools (vk_thread points here)
    u32 timestamp_valid_bits = 0;                // of queue family 0; 0: no GPU timings
};

// Error reports of the debug callback over the whole run, across contexts (tests read it after
// shutdown_vulkan, which itself can report leaked objects).
u32 vulkan_validation_error_total();

// The one context (set by init_vulkan on success) and the pools of the thread that renders.
// Only the main thread records Vulkan commands, so one pointer serves; a thread that wanted
// its own pools would make them with create_per_thread_resources and pass them explicitly.
extern Vulkan_Context *vk;
extern Vulkan_Per_Thread *vk_thread;

// A render target: an image with a dedicated allocation of its own, recreated on resize.
struct Render_Target {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u64 size = 0; // of `memory`
};

struct Texture {
    enum Flags : u32 { None = 0, IsLoading = 1, IsSubstitute = 2 }; // never set or read by the renderer
    struct CPU_Data {
        const u8 *pixels = nullptr; // level 0, then each further level packed after it; not owned
        u64 size = 0;
        u32 level_count = 1; // levels in `pixels` (mip_chain_size gives their bytes)
    };
    CPU_Data cpu_data;
    u32 width = 0; // mip 0
    u32 height = 0;
    VkImage handle = VK_NULL_HANDLE;
    VkImageView view_handle = VK_NULL_HANDLE;    // all mip levels
    VkDescriptorSet descriptor_set = VK_NULL_HANDLE; // a "dsl:image" set: binding 0 = this view
    Flags flags = None;
    VkDescriptorPool source_descriptor_pool = VK_NULL_HANDLE;
    GPU_Allocation allocation;
};

// The asset value registered as "dsl:..." (descriptor-set layouts are created by pipeline).
struct Descriptor_Set_Layout {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
};

// What create_texture hands back on failure: the texture loaded from
// "textures/default_texture.png" at start-up (all zero until then).
extern Texture default_texture;

// ---------------------------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------------------------

// Brings Vulkan up for the program's window (platform_create_window first). On success `vk`
// points at `context` and true is returned. On failure the reason is logged, whatever was
// created is destroyed, `context` is back to its default and false is returned.
bool init_vulkan(Vulkan_Context &context);
// Waits for the device and destroys everything init_vulkan made (swapchain, passes, pools,
// memory, surface, device, instance). The program itself never calls it at exit; tests do.
void shutdown_vulkan(Vulkan_Context &context);

Vulkan_Per_Thread create_per_thread_resources(); // init_vulkan keeps the main thread's in
                                                 // vk->main_thread and points vk_thread at it
void destroy_per_thread_resources(Vulkan_Per_Thread &resources);

// ---------------------------------------------------------------------------------------------
// Swapchain
// ---------------------------------------------------------------------------------------------

// Creates the swapchain from the current surface state; the old one must be destroyed first.
void create_swapchain(VkPresentModeKHR present_mode);
void destroy_swapchain();
enum class Acquire_Result : u8 {
    Acquired, // record the frame: `is_rendering` and `command_buffer` have been reset
    Stale,    // out of date or suboptimal: `*ready` was replaced by a fresh semaphore; the caller
              // releases what uses the swapchain and calls recreate_swapchain
    Failed,   // device or surface lost (logged): nothing can be drawn
};
// Acquires the next image into swapchain.current_image, signalling `*ready`. Without a swapchain
// (made while minimised) the answer is Stale.
Acquire_Result acquire_swapchain_image(VkSemaphore *ready, VkFence is_rendering, VkCommandBuffer command_buffer);
// After Stale or a change of the window's size: reads the surface again and, unless the window
// is minimised (then false and the swapchain is kept), destroys and recreates the swapchain in
// the current present mode. Nothing may still use the old images.
bool recreate_swapchain();
// Submits one frame's commands, waiting on `wait` at `wait_stage` and signalling `finished` and
// `fence`, then presents swapchain.current_image once `finished` is signalled; both under
// mutex_queue. A failed submission presents nothing. Failures other than an out-of-date or
// suboptimal present are logged.
struct Submit_Present_Result {
    VkResult submitted = VK_SUCCESS;
    VkResult presented = VK_SUCCESS;
};
Submit_Present_Result submit_and_present(VkCommandBuffer command_buffer, VkSemaphore wait, VkPipelineStageFlags wait_stage,
                                         VkSemaphore finished, VkFence fence);
// Presents one frame of a single colour (in linear light, as a clear colour), not waiting for the
// copy to finish:
// the window shows something while start-up goes on, since a software device may need a few
// hundred milliseconds to compile the first real frame's shaders. Once, before the first frame.
void present_clear_frame(Color color);
// "toggle vsync (%)": IMMEDIATE -> MAILBOX -> FIFO -> IMMEDIATE, skipping modes the surface
// lacks (other modes stay), then rebuilds the swapchain once the queue is idle (a frame recorded
// against the old images is never submitted: the next begin_frame releases it).
void cycle_present_mode();
VkPresentModeKHR next_present_mode(VkPresentModeKHR current, const std::vector<VkPresentModeKHR> &supported);
const char *present_mode_name(VkPresentModeKHR mode); // "VK_PRESENT_MODE_FIFO_KHR", ...
const char *vk_result_name(VkResult result);           // "VK_SUCCESS", ...
// The one check of a Vulkan result: anything but VK_SUCCESS is logged as "could not <what>
// <result>" in the Vulkan section, and false is returned.
bool vk_check(VkResult result, const char *what);

// ---------------------------------------------------------------------------------------------
// Utilities
// ---------------------------------------------------------------------------------------------

// One-time commands: the pair blocks until the GPU has executed them.
// One image layout transition of `level_count` mips from `base_level`, first array layer.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, u32 base_level, u32 level_count,
                   VkImageLayout from, VkImageLayout to, VkAccessFlags src_access, VkAccessFlags dst_access,
                   VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage);
// Failures of the allocation, begin, end, submit and wait are logged (vk_check).
VkCommandBuffer begin_adhoc_commands();
void submit_adhoc_commands(VkCommandBuffer command_buffer);
// Upload staging: allocated from the staging block; released (the buffer destroyed, the block
// reset) once the upload that read it is done.
GPU_Buffer alloc_upload_staging(u64 bytes, bool *success);
void release_upload_staging(std::initializer_list<GPU_Buffer> staging);
// Start-up, while a warm-up keeps the queue busy: uploads are queued behind it without waiting,
// and their staging and command buffers are kept until end_deferred_uploads, which waits for the
// queue. The queue runs in order, so a frame submitted after them sees them done.
void begin_deferred_uploads();
void end_deferred_uploads();

void set_object_name(VkObjectType type, u64 handle, std::string_view name);
template <typename Handle> void set_object_name(VkObjectType type, Handle handle, std::string_view name) {
    set_object_name(type, (u64)(uintptr_t)handle, name);
}

// A one-subpass render pass, named `name` (logged and VK_NULL_HANDLE on failure).
VkRenderPass make_render_pass(const std::vector<VkAttachmentDescription> &attachments, const VkSubpassDescription &subpass,
                              const std::vector<VkSubpassDependency> &dependencies, const char *name);
// A one-layer framebuffer of `views` for `pass`, named `name` (logged and VK_NULL_HANDLE on failure).
VkFramebuffer make_framebuffer(VkRenderPass pass, std::initializer_list<VkImageView> views, VkExtent2D extent,
                               const std::string &name);

Render_Target create_render_target(VkImageUsageFlags usage, VkExtent2D extent, VkFormat format,
                                   VkImageAspectFlags aspect, VkSampleCountFlagBits samples);
void destroy_render_target(Render_Target &target);

// Null allocator: `shared`. On failure: a copy of default_texture and `*success` false.
Texture create_texture(GPU_FreeListAllocator *allocator, u32 width, u32 height, VkFormat format, u32 mip_count,
                       VkImageAspectFlags aspect, VkImageUsageFlags usage, bool *success = nullptr);
// Uploads cpu_data's levels with one copy, leaves them in `final_layout` and gives the texture
// its "dsl:image" descriptor set (when that layout is registered).
bool upload_texture(Texture &texture, VkImageLayout final_layout);
// Destroys the view and image and returns the range (textures made in tests; the program
// never destroys textures). The descriptor set goes back to its pool.
void destroy_texture(Texture &texture, GPU_FreeListAllocator *allocator);
// The 2x2 white texture, registered as "texture:white". Stops the program if it cannot be made.
Asset<Texture> create_white_texture();
