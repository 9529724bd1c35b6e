# SPDX-License-Identifier: BSD-2-Clause
# The user and group, before the files are laid down, as %sysusers_create_package does.
if [ -x /usr/bin/systemd-sysusers ]; then
	/usr/bin/systemd-sysusers --replace=@PIPEDRAIN_SYSUSERS_FILE@ - <<'SYSUSERS' || :
@PIPEDRAIN_SYSUSERS@
SYSUSERS
fi
