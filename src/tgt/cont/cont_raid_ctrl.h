// The RAID controllers the installation agent reported with the media
// records of the devices: at most four, one per serial number. The metadata
// poller fills a list of its own each round and then puts it in place of the
// root object's list whole, which the manager's device-metadata query copies.
#pragma once

#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"
#include "usr/mos_media.h"

#define CONT_RAID_CTRL__MAX 4u

typedef struct _ContRaidCtrl {
    MosFastlock_Base fastlock; // guards the entries and their count
    MosMedia_RaidController raidCtrls[CONT_RAID_CTRL__MAX];
    UINT16 raidCtrlNum; // entries in use
} ContRaidCtrl;

void contRaidCtrl_Init(ContRaidCtrl *pContRaidCtrl);
void contRaidCtrl_Reset(ContRaidCtrl *pContRaidCtrl);
// Appends a copy of *pRaid unless it is NULL, its serial number is empty or
// already listed, or the list is full.
void contRaidCtrl_Add(ContRaidCtrl *pContRaidCtrl, const MosMedia_RaidController *pRaid);
// Makes *pContRaidCtrl hold exactly the entries of *pFrom, which only the
// caller changes (so it is read without its lock).
void contRaidCtrl_Replace(ContRaidCtrl *pContRaidCtrl, const ContRaidCtrl *pFrom);
// A heap copy (mos_MemFree) of every entry, their count in *pNumRaidCtrls;
// NULL when there is none or no memory (count 0).
MosMedia_RaidController *contRaidCtrl_GetMetadata(ContRaidCtrl *pContRaidCtrl, UINT16 *pNumRaidCtrls);
