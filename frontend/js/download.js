// The Download tab: opening, unlocking, reloading and forgetting a share, deep links.
