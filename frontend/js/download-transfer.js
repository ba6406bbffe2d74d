// The Download tab: starting, following, pausing, resuming and cancelling a transfer.
