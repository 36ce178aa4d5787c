#!/bin/sh
# core_touches_no_files.sh LIBRARY
# The core keeps nothing on disk but the settings, which it writes only through the platform's
# Defaults, and writes no log. So its library calls no function that creates, writes, moves or
# removes a file, prints, or reaches the network. Names any it does call, and fails.
set -eu
symbols=$(nm -u -C "$1")
c='f?open(64)?|freopen|openat|creat(64)?|mkdirat?|renameat2?|unlinkat?|remove|f?truncate(64)?|f?write|pwrite(64)?'
c="$c|writev|fputs|fputc|fprintf|printf|puts|putchar|perror|syslog|socket|connect|sendto|sendmsg"
cxx='std::(__cxx11::)?basic_(o|i)?fstream|std::basic_filebuf|std::(__fs::)?filesystem::|std::(cout|cerr|clog|wcout|wcerr)\b'
found=$(printf '%s\n' "$symbols" | grep -E " U (($c)(@.*)?\$|($cxx))" || true)
if [ -n "$found" ]; then
  echo "the core calls what writes files, prints or reaches the network:"
  echo "$found"
  exit 1
fi
