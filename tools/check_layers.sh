#!/usr/bin/env bash
# Fails when a file of a framework layer includes a header of a layer above
# it, or when library code includes a test helper. Tests are leaves and may
# use any layer. The client's libraries above the framework follow the same
# rule: hbmeta may use the framework below media, hbdisc that and hbmeta;
# neither uses media. The layers, lowest first:
set -euo pipefail
top=${1:-$(dirname "$0")/..}
layers=(base data io net rpc media)
# Client libraries: folder, then the layers and libraries it may include.
clients=("hbmeta:base data io net rpc hbmeta" "hbdisc:base data io net rpc hbmeta hbdisc")
known=(base data io net rpc media testing hbmeta hbdisc)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && echo "$i" && return; done; echo -1; }
bad=0
for own in "${layers[@]}"; do
  mine=$(rank "$own")
  for f in "$top/core/client/common/$own"/*.{h,cc}; do
    [ -e "$f" ] || continue
    while IFS= read -r inc; do
      layer=${inc%%/*}
      if [ "$layer" = testing ]; then
        case "$f" in *_test.cc|*_testutil.h|*_testfixtures.h) continue ;; esac
        echo "$f: library code includes the test helper $inc"; bad=1; continue
      fi
      theirs=$(rank "$layer")
      [ "$theirs" -lt 0 ] && continue
      # A test is a leaf: it may drive its module through higher layers.
      case "$f" in *_test.cc|*/layering_probe.cc) continue ;; esac
      if [ "$theirs" -gt "$mine" ]; then
        echo "$f: the $own layer includes $inc from the $layer layer above it"; bad=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\/[^"]*\)".*/\1/p' "$f")
  done
done
for entry in "${clients[@]}"; do
  own=${entry%%:*}
  allowed=" ${entry#*:} "
  for f in "$top/core/client/$own"/*.{h,cc}; do
    [ -e "$f" ] || continue
    while IFS= read -r inc; do
      layer=${inc%%/*}
      if [ "$layer" = testing ]; then
        case "$f" in *_test.cc) continue ;; esac
        echo "$f: library code includes the test helper $inc"; bad=1; continue
      fi
      case " ${known[*]} " in *" $layer "*) ;; *) continue ;; esac
      case "$f" in *_test.cc) [ "$layer" != media ] && continue ;; esac
      if [[ "$allowed" != *" $layer "* ]]; then
        echo "$f: $own includes $inc, which it may not use"; bad=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\/[^"]*\)".*/\1/p' "$f")
  done
done
[ "$bad" -eq 0 ] && echo "layering: every include goes to its own layer or a lower one"
exit "$bad"
