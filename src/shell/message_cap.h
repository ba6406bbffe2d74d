// The cap on a whole incoming WebSocket message. libsoup's max-incoming-payload-size bounds one
// frame, but it joins a message's continuation frames without any bound; this extension, given to
// the connection when it is made (never negotiated with the peer), sees every frame and fails the
// connection with 1009 ("message too big") once a message's frames add up to more than the limit.
// It then also shuts the socket down, so that a peer which does not read the close frame cannot
// keep feeding the connection's buffer.
//
// Threads: the connection's, which must own the thread-default main context.
#pragma once

#include <libsoup/soup.h>

namespace velto::shell {

// transfer full; socket (may be null) is the connection's own.
SoupWebsocketExtension* NewMessageCap(GSocket* socket, guint64 limit);

}  // namespace velto::shell
