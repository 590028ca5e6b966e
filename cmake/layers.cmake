# The layers of the program, top to bottom. A file may include and call
# only files of its own layer or of a layer below it; each layer's library
# links only the layers below it, and test_layers reads every include.
# Entries are paths without their extension: the .h and the .cpp of a
# module belong to the same layer.
set(FT_LAYERS app drivers printers protocols usb sim platform base)

# The programs and the front end: options, mode, image, transport, banner.
set(FT_LAYER_app
  app/main sim/sim_main app/flash_tool app/image app/run_json)
# One per transport; each prints its own headings, waits and failures.
set(FT_LAYER_drivers
  dfu/dfu_upgrade report/report_driver tqp/tqp_branch)
# The console printers, each beside its protocol's driver.
set(FT_LAYER_printers
  dfu/dfu_printer report/report_printer tqp/tqp_printer)
# The protocols: they print nothing of their progress, they emit events.
set(FT_LAYER_protocols
  dfu/dfu_request dfu/dfu_engine
  report/report_channel report/report_commands
  tqp/tqp_assert tqp/tqp_link tqp/tqptransport tqp/tqp_client tqp/tqp_connection)
# The maker's devices as WinUSB and HID interfaces, and the device wait.
set(FT_LAYER_usb
  usb/ids usb/usb_strings usb/usb_device_win usb/usbhid_device_win usb/usb_wait
  usb/usb_list)
# The virtual bus, its simulated controllers and the sim backend of the
# seam over them (sim/*: every file of sim/ not named in another layer). It
# implements the seam, so it sits on it; nothing of the seam includes it.
set(FT_LAYER_sim
  sim/*)
# The seam and the native backends that implement it.
set(FT_LAYER_platform
  platform/platform platform/backend platform/seam platform/trace platform/trace_call platform/trace_replay
  platform/backend_handles
  platform/win32/platform_win32 platform/win32/windows_api platform/linux/platform_linux platform/linux/hid_descriptor)
# Little-endian fields, the DFU CRC-32, progress dots, closing error lines,
# reading a regular file whole: used by every layer.
set(FT_LAYER_base
  base/wire base/crc32 base/sha256 base/progress_dots base/console base/regular_file base/run_events
  base/safe_text)

# The .cpp files of a list of layer entries.
function(ft_layer_sources out)
  set(sources)
  foreach(entry ${ARGN})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${entry}.cpp)
      list(APPEND sources ${CMAKE_SOURCE_DIR}/${entry}.cpp)
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# For test_layers: one line per entry, "rank entry", 0 being the top.
set(FT_LAYER_TABLE "")
set(rank 0)
foreach(layer ${FT_LAYERS})
  foreach(entry ${FT_LAYER_${layer}})
    string(APPEND FT_LAYER_TABLE "${rank} ${layer} ${entry}\n")
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${FT_LAYER_TABLE}")
