#include "platform/PacketSocket.h"

#ifdef __linux__
#include <cstdint>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

bool KeepArrivingFramesOnly(int socketHandle)
{
    // Classic BPF on the frame's packet type: refuse PACKET_OUTGOING, keep the rest whole.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(socketHandle, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}
#else
bool KeepArrivingFramesOnly(int)
{
    return false;
}
#endif
