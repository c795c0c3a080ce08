#include "platform/PacketSocket.h"

#ifdef __linux__
#include <cstdint>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <vector>

static_assert(sizeof(sock_filter) == sizeof(TBpfInstruction));

bool KeepArrivingFramesOnly(int socketHandle, const std::vector<TBpfInstruction>& filter)
{
    // Classic BPF on the frame's packet type: refuse PACKET_OUTGOING; the rest goes on to the
    // filter, whose jumps are relative and keep their targets behind this prefix.
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    for (const TBpfInstruction& i : filter)
        code.push_back(sock_filter{i.Code, i.JumpTrue, i.JumpFalse, i.K});
    if (filter.empty())
        code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF));
    if (code.size() > BPF_MAXINSNS)
        return false;
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(socketHandle, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}
#else
bool KeepArrivingFramesOnly(int, const std::vector<TBpfInstruction>&)
{
    return false;
}
#endif
