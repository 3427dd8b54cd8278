# The layers of the library, from the bottom up. Each links only the layers
# below it (cmake/layers.cmake says how the build keeps it so); docs/hacking.md
# draws the stack. INTERFACE lists the layer's headers that the layers above
# may include, PUBLIC the installed headers it implements.

# The object-model runtime: classes, metaclasses, instances.
mailstor_layer(NAME qor DIR src/platform/qor
  SOURCES qor.cc
  PUBLIC export.h qor.h base/ptr_table.h)

# Base services: logging, semaphores, files, dates, tagged strings, the
# system-call seam, base classes of store objects.
mailstor_layer(NAME base DIR src/platform/base
  SOURCES addr.cc avp.cc crc32c.cc datetime.cc file_find.cc file_info.cc file_io.cc
          file_names.cc file_ops.cc folder.cc gmlstr.cc index.cc index_entries.cc list.cc
          log.cc mengine.cc names.cc nickdb.cc note.cc path.cc pipe.cc qlobj.cc qlobj_extinfo.cc
          remove_tree.cc replace_file.cc sem_event.cc sem_mutex.cc session.cc sysio.cc util.cc util_obj.cc
          copy_turn.cc flush_group.cc
  INTERFACE copy_turn.h flush_group.h guard.h named_handle.h path.h remove_tree.h replace_file.h sysio.h file_internal.h
  PUBLIC base/addr.h base/avp.h base/crc32c.h base/datetime.h base/file.h base/folder.h
         base/gmlstr.h base/index.h base/index_entries.h base/list.h base/log.h base/mengine.h
         base/nickdb.h base/note.h base/pipe.h base/qlobj.h base/sem.h base/session.h
         base/util.h
  DEPENDS qor
  LIBS Threads::Threads)

# Address books (name-and-address files).
mailstor_layer(NAME nick DIR src/platform/nick
  SOURCES ntk_load.cc
  PUBLIC nick/ntk.h
  DEPENDS base)

# Arrival and delivery events.
mailstor_layer(NAME event DIR src/platform/event
  SOURCES event.cc
  PUBLIC event/event.h
  DEPENDS base)

# The host's services: exit list, string resources (the embedded message
# texts), runtime start-up.
mailstor_layer(NAME host DIR src/platform/host
  SOURCES exit_list.cc resources.cc runtime.cc ${MAILSTOR_RES_CC}
  PUBLIC host/exit_list.h host/resources.h host/runtime.h
  DEPENDS base)

# Server objects: store classes, folder index files, folder locks, sequence
# numbers, server sessions.
mailstor_layer(NAME server DIR src/platform/server
  SOURCES folder_lock.cc folder_sequence.cc sindex.cc snickdb.cc sobjects.cc ssession.cc
  INTERFACE storage_factory.h
  PUBLIC server/folder_files.h server/folder_uid.h server/sindex.h server/snickdb.h server/sobjects.h
         server/ssession.h
  DEPENDS nick base)

# MIME on GMime: parse, burst, exact rebuild, mbox, the envelope form.
mailstor_layer(NAME mime DIR src/platform/mime
  SOURCES burst.cc envelope.cc gmime_util.cc header.cc letter.cc limits.cc mbox.cc mime.cc mime_note.cc
          new_note.cc note_copy.cc rebuild.cc sink_stream.cc
  INTERFACE burst.h envelope.h gmime_util.h header.h letter.h limits.h mbox.h rebuild.h sink_stream.h
  PUBLIC mime/mime.h
  DEPENDS server base
  LIBS PkgConfig::GMIME)

# The storage interface (MAILSTOR, MSFILE) and the physical names of store
# objects.
mailstor_layer(NAME store DIR src/store
  SOURCES index_entries.cc mailstor.cc msfile.cc physname.cc session_storage.cc
  INTERFACE new_folder.h session_storage.h
  PUBLIC store/index_entries.h store/storage.h store/physname.h
  DEPENDS mime server base)

# The registry and the handles: global state, object states, shared handle
# parts, handles, module start-up.
mailstor_layer(NAME mailctrl DIR src/mailctrl
  SOURCES client_objects.cc globalst.cc handle.cc handle_close.cc handle_create.cc
          handle_delete.cc handle_flags.cc handle_follow.cc handle_life.cc handle_move.cc
          handle_open.cc handle_rw.cc module.cc objstate.cc shp.cc
  INTERFACE handle_follow.h part_file.h
  PUBLIC mailctrl/client_objects.h mailctrl/globalst.h mailctrl/handle.h mailctrl/objstate.h
         mailctrl/shp.h module.h
  DEPENDS store mime server nick event host base)

# MAILUTIL: arrival and delivery, user mailboxes, the index rebuild, filing
# (move and copy), import and export.
mailstor_layer(NAME mailutil DIR src/mailutil
  SOURCES act_as.cc arrival_lock.cc arrival_protocol.cc arrival_seen.cc mailbox_guard.cc
          arrival_handover.cc recipient.cc
          mailutil_arrival.cc mailutil_delivery.cc mailutil_filing.cc mailutil_import.cc
          mailutil_index.cc msg_text.cc
          mailutil_process_file.cc mailutil_profile.cc mailutil_user.cc rebuild_state.cc
          mailutil_describe.cc mailutil_export_notes.cc mailutil_import_sources.cc
          mailutil_letter.cc mailutil_roundtrip.cc mailutil_text.cc mailutil_folders.cc
          delivery_pool.cc mailutil_serve.cc arrival_watch.cc
          mailutil_folder_notes.cc mailutil_passwd.cc mailutil_subscriptions.cc folder_sessions.cc server_boxes.cc
          mailutil_cell.cc
  INTERFACE mailbox_guard.h
  PUBLIC mailutil/arrival.h mailutil/arrival_lock.h mailutil/arrival_protocol.h mailutil/filing.h
         mailutil/handover.h mailutil/recipient.h
         mailutil/mailbox.h mailutil/mailutil.h mailutil/profile_editor.h
         mailutil/describe.h mailutil/export_notes.h mailutil/import_sources.h mailutil/letter.h
         mailutil/roundtrip.h mailutil/serve.h mailutil/text.h mailutil/folders.h
         mailutil/folder_notes.h mailutil/passwd.h mailutil/subscriptions.h mailutil/cell.h
         store/arrival.h store/mailbox.h store/mailutil.h store/move.h mailstor.h
  DEPENDS mailctrl store mime server nick event host base
  LIBS crypt)

# The IMAP server: a protocol server on the library's installed interface
# alone (mailstor/...), like any host.
mailstor_layer(NAME imap DIR src/imap
  SOURCES imap_mime.cc imap_parser.cc imap_server.cc imap_session.cc imap_store.cc imap_tls.cc
  INTERFACE imap_mime.h imap_parser.h imap_session.h imap_store.h
  PUBLIC imap/imap_server.h
  DEPENDS mailutil
  LIBS OpenSSL::SSL)

# The LMTP server (RFC 2033) that `mailstor serve --lmtp` runs: a host of the
# library like any other, on the installed headers only.
mailstor_layer(NAME lmtp DIR src/lmtp
  SOURCES lmtp_listener.cc lmtp_server.cc lmtp_session.cc lmtp_store.cc
  INTERFACE lmtp_listener.h
  PUBLIC lmtp/lmtp.h
  DEPENDS mailutil)

# The cluster: the etcd client (its HTTP/JSON gateway, through libcurl) and
# what the hosts of a site of many hosts build on it. A host of the library
# like the protocol servers (with the LMTP server's listening sockets).
mailstor_layer(NAME cluster DIR src/cluster
  SOURCES cells.cc etcd_client.cc etcd_json.cc imap_proxy.cc node.cc route.cc site_profile.cc
  INTERFACE etcd_json.h
  PUBLIC cluster/cells.h cluster/etcd.h cluster/imap_proxy.h cluster/node.h cluster/route.h
         cluster/site.h
  DEPENDS lmtp mailutil
  LIBS CURL::libcurl OpenSSL::SSL)
