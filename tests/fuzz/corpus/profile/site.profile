# The profile of the demo site that `mailstor demo` sets up. @SITE@ stands
# for the site's directory. The format is in docs/profile.md.
MAIL :directory.@SITE@/server

USER :user.ann   :root.@SITE@/users/ann   :name.Ann Lee
USER :user.bob   :root.@SITE@/users/bob   :name.Bob Stone
USER :user.carol :root.@SITE@/users/carol :name.Carol White
USER :user.postmaster :root.@SITE@/users/postmaster :name.Site Postmaster

# Mail for addressees the site does not know goes to this user's inbox.
POSTMASTER :user.postmaster
