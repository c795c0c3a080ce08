#pragma once
// Settings of the operating system's packet capture socket that the capture library does
// not offer.

// Lets only arriving frames into the socket's buffer; leaving ones are refused by the kernel
// before they take room there. False when the system cannot do that (only Linux can).
bool KeepArrivingFramesOnly(int socketHandle);
