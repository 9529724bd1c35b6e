# SPDX-License-Identifier: BSD-2-Clause
# As %tmpfiles_create and %systemd_post would, except that a first install enables and starts the
# socket instead of following the presets. An upgrade leaves the socket, which holds the channel.
/usr/bin/systemd-tmpfiles --create pipedrain.conf >/dev/null 2>&1 || :
if [ "$1" -eq 1 ]; then
	/usr/bin/systemctl --no-reload enable pipedrain.socket >/dev/null 2>&1 || :
	if [ -d /run/systemd/system ]; then
		/usr/bin/systemctl daemon-reload >/dev/null 2>&1 || :
		/usr/bin/systemctl start pipedrain.socket >/dev/null 2>&1 || :
	fi
fi
