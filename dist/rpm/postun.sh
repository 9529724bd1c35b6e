# SPDX-License-Identifier: BSD-2-Clause
# As %systemd_postun_with_restart does, for the services alone: restarting the socket would lose
# what waits in the channel.
if [ -d /run/systemd/system ]; then
	/usr/bin/systemctl daemon-reload >/dev/null 2>&1 || :
	if [ "$1" -ge 1 ]; then
		/usr/bin/systemctl try-restart pipedrain.service 'pipedrain@*.service' >/dev/null 2>&1 || :
	fi
fi
