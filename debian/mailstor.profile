# The profile of this machine's mail store: the mail root and every user of
# it. `mailstor serve` (the unit mailstor-serve.service) reads it at start;
# `mailstor user add|del` edit it in place and keep these comments. The
# format is in mailstor-profile(5) and /usr/share/doc/mailstor.
#
# The mail root: its InBox is the arrival directory that `mailstor drop` and
# the MTA hand letters to, its Nowhere keeps what could not be delivered.
# The package set it up owned by the system user mailstor.
MAIL :directory./var/spool/mailstor/server

# One line a user, added by `mailstor user add USER --name "Full Name"`:
# USER :user.ann :root./var/spool/mailstor/users/ann :name.Ann Lee

# Mail for addressees the store does not know goes to this user's inbox
# (add that user first).
# POSTMASTER :user.postmaster
