// NetBIOS: the network control block and the three commands the system uses
// to learn the adapters' station addresses.
#pragma once

#include <stddef.h>

#include "windef.h"

// Describes the structures passed through Netbios, which takes one NCB holding the command, the
// adapter number and a caller-owned buffer. To read station addresses, NCBENUM fills a LANA_ENUM
// with adapter numbers, NCBRESET prepares an adapter, and NCBASTAT returns its ADAPTER_STATUS.
// ncb_length gives the size of the buffer at ncb_buffer, so both must be set before a command that
// returns data.
typedef UCHAR* PUCHAR;

#define NCBNAMSZ 16
#define MAX_LANA 254

#define NCBRESET 0x32
#define NCBASTAT 0x33
#define NCBENUM 0x37

#define NRC_GOODRET 0x00
#define NRC_BUFLEN 0x01
#define NRC_ILLCMD 0x03
#define NRC_BRIDGE 0x23
#define NRC_INVADDRESS 0x39

#pragma pack(push, 1)
typedef struct _NCB {
    UCHAR ncb_command;
    UCHAR ncb_retcode;
    UCHAR ncb_lsn;
    UCHAR ncb_num;
    PUCHAR ncb_buffer;
    WORD ncb_length;
    // NetBIOS names fill all 16 bytes, padded with blanks and without a terminator, so they must
    // not be handled as C strings.
    UCHAR ncb_callname[NCBNAMSZ];
    UCHAR ncb_name[NCBNAMSZ];
    UCHAR ncb_rto;
    UCHAR ncb_sto;
    void(WINAPI* ncb_post)(struct _NCB*);
    UCHAR ncb_lana_num;
    UCHAR ncb_cmd_cplt;
    UCHAR ncb_reserve[10];
    HANDLE ncb_event;
} NCB, *PNCB;

// Only the first length entries of lana are valid. Adapter numbers need not be consecutive, so
// callers take them from the array instead of counting up from 0.
typedef struct _LANA_ENUM {
    UCHAR length;
    UCHAR lana[MAX_LANA + 1];
} LANA_ENUM, *PLANA_ENUM;

// A fixed header of 60 bytes; in an NCBASTAT reply name_count name entries follow it, so a buffer
// of just this size has no room for them.
typedef struct _ADAPTER_STATUS {
    UCHAR adapter_address[6];
    UCHAR rev_major;
    UCHAR reserved0;
    UCHAR adapter_type;  // FEh Ethernet, FFh token ring
    UCHAR rev_minor;
    WORD duration;
    WORD frmr_recv;
    WORD frmr_xmit;
    WORD iframe_recv_err;
    WORD xmit_aborts;
    DWORD xmit_success;
    DWORD recv_success;
    WORD iframe_xmit_err;
    WORD recv_buff_unavail;
    WORD t1_timeouts;
    WORD ti_timeouts;
    DWORD reserved1;
    WORD free_ncbs;
    WORD max_cfg_ncbs;
    WORD max_ncbs;
    WORD xmit_buf_unavail;
    WORD max_dgram_size;
    WORD pending_sess;
    WORD max_cfg_sess;
    WORD max_sess;
    WORD max_sess_pkt_size;
    WORD name_count;
} ADAPTER_STATUS, *PADAPTER_STATUS;
#pragma pack(pop)

// The offsets hold only with 4-byte pointers and handles: ncb_post at 44 leaves ncb_lana_num at
// 48, and the ten reserved bytes from 50 end where ncb_event starts, at 60.
static_assert(sizeof(NCB) == 64, "NCB layout");
static_assert(offsetof(NCB, ncb_buffer) == 4 && offsetof(NCB, ncb_length) == 8, "NCB layout");
static_assert(offsetof(NCB, ncb_callname) == 10 && offsetof(NCB, ncb_name) == 26, "NCB layout");
static_assert(offsetof(NCB, ncb_post) == 44 && offsetof(NCB, ncb_lana_num) == 48, "NCB layout");
static_assert(offsetof(NCB, ncb_event) == 60, "NCB layout");
static_assert(sizeof(LANA_ENUM) == 256, "LANA_ENUM layout");
static_assert(sizeof(ADAPTER_STATUS) == 60, "ADAPTER_STATUS layout");
static_assert(offsetof(ADAPTER_STATUS, adapter_type) == 8 && offsetof(ADAPTER_STATUS, name_count) == 58,
              "ADAPTER_STATUS layout");

#ifdef __cplusplus
extern "C" {
#endif

WIN32_EXPORT UCHAR WINAPI Netbios(PNCB ncb);

#ifdef __cplusplus
}
#endif
