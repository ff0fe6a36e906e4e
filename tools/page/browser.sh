#!/bin/sh
# The host's browser as Wine sees it in tools/run.sh's page: run.sh puts this
# first on Nubrel's PATH as xdg-open and xdg-email, the programs Wine's
# winebrowser runs for an address. It opens nothing here: it adds each address,
# one a line, to the file $NUBREL_LINKS, which the page reads (links.js) and
# shows as a link to open in the browser that shows the page.
[ -n "${NUBREL_LINKS:-}" ] || exit 1
for address; do
  printf '%s\n' "$(printf '%s' "$address" | tr -d '\r\n')" >>"$NUBREL_LINKS"
done
