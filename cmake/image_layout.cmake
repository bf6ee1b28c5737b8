# How the programs' images are laid out on disk.
#
# Sections start on page boundaries in the file as in memory (file alignment = section
# alignment = 4 KiB), so the loader can map each section straight from the file: code and
# read-only data then stay shared, clean pages of the file. With the linker's default of 512
# bytes wine cannot map them and copies every section into private memory of the process
# instead (about 11 MB of the client at idle, debug sections included).
add_link_options(-Wl,--file-alignment=4096)
# Release images carry no debug sections (some static libraries bring theirs); the symbol
# table stays for names in a crash report.
add_link_options($<$<CONFIG:Release>:-Wl,--strip-debug>)
