# Draws the program's icon from its SVG at the sizes Windows asks for (the list,
# the taskbar, Explorer's views) and packs them into one .ico. The largest is stored
# as PNG, as Windows expects for 256 pixels; the others as bitmaps, which every
# version of Windows reads.
#   cmake -DSVG=in.svg -DICO=out.ico -DRSVG_CONVERT=... -DICOTOOL=... -P make_icon.cmake
set(work ${ICO}.parts)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
set(bitmaps)
foreach(size 16 24 32 48)
  execute_process(COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${work}/${size}.png ${SVG} COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND bitmaps ${work}/${size}.png)
endforeach()
execute_process(COMMAND ${RSVG_CONVERT} -w 256 -h 256 -o ${work}/256.png ${SVG} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${ICOTOOL} -c -o ${ICO}.tmp ${bitmaps} -r ${work}/256.png COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${ICO}.tmp ${ICO})
file(REMOVE_RECURSE ${work})
