# SPDX-License-Identifier: BSD-2-Clause
# On removal, not on upgrade: stop and disable the units, as %systemd_preun does.
if [ "$1" -eq 0 ]; then
	/usr/bin/systemctl --no-reload disable --now pipedrain.socket pipedrain.service >/dev/null 2>&1 || :
	/usr/bin/systemctl stop 'pipedrain@*.service' 'pipedrain-channel@*.service' >/dev/null 2>&1 || :
fi
