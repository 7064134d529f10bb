#!/bin/sh
# Test double for the desktop opener and the sound players (copied into a test's PATH
# under their names): appends one line telling how it was started, then lingers for
# $TAVIX_STUB_DURACAO seconds as the same process.
# Line: name|pid|session id|stdin|LD_LIBRARY_PATH|QT_PLUGIN_PATH|arguments
nome=$(basename "$0")
sessao=$(cut -d' ' -f6 /proc/$$/stat)
entrada=$(readlink /proc/$$/fd/0)
printf '%s|%s|%s|%s|%s|%s|%s\n' "$nome" "$$" "$sessao" "$entrada" \
    "${LD_LIBRARY_PATH-<ausente>}" "${QT_PLUGIN_PATH-<ausente>}" "$*" >> "$TAVIX_REGISTRO_STUB"
exec sleep "${TAVIX_STUB_DURACAO:-0}"
