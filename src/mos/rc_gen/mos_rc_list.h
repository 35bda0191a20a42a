// The one list of every return code of the cluster: value, name (the
// enumerator without its MOS_RC__ prefix), type and the text an operator is
// shown. The enumeration and all three lookup tables are generated from it,
// so a code is added in exactly one place. Values travel on the wire and are
// stored by peers: never renumber or reuse one.
#pragma once

// Names of the cluster's components as an operator sees them; joined into
// the texts below when the tables are built.
#define TGT_EXT_NAME "KAV"
// Has to remain a plain string literal, because the compiler joins it with the literals on either
// side: a variable or a function call in its place would not compile. Code 74, for instance, puts
// TGT_EXT_NAME, " active attached to this ", this name and "." together as "KAV active attached to
// this RUD.". The spaces come from the neighbours, since the name has none of its own. The name is
// looked up where the list is expanded and not where MOS_RC_LIST is defined, so it must still be
// defined there.
#define RUD_EXT_NAME "RUD"
// The enumerators refer to this component in two ways, as INI and as VOG, and both get their text
// from here: INI_NOT_FOUND (80) reads "VOG not found." and DUPLICATE_VOG_IP (101) reads "Duplicate
// VOG IP.". A change of this literal changes the texts alone; the enumerators and their values are
// separate arguments of each entry. Plurals are made by a literal that starts with "s", as in code
// 82, "Volume already mapped to all VOGs.", so the name must be one that takes a plain "s".
#define INI_EXT_NAME "VOG"
// Enumerators spell this role both VOTER and TB, while an operator reads one name for both.
// VOTER_NOT_CONFIG (107) gives "Tie-Breaker not configured." and SEC_IP_EQUAL_TB_IP (238) gives
// "Secondary IP equal Tie-Breaker IP.". Someone searching the list for the source of a message has
// to search for this macro, because the words "Tie-Breaker" do not occur in the entries.
#define VOTER_EXT_NAME "Tie-Breaker"
// Used at the start of a text as well as inside one: code 43 gives "Actor has lease." and code 38
// "Old Actor generation.". It therefore carries its own capital letter in both places. Having
// ACTOR in an enumerator does not mean that the text shows this name: ACTOR_NO_LEASE (44) has the
// general text "Internal Error #".
#define ACTOR_EXT_NAME "Actor"
#define SLAVE_EXT_NAME "Slave"
// Where two names stand next to each other, a literal of one space has to separate them. Code 482
// is built from "Illegal for ", this name, " ", RUD_EXT_NAME and ".", which gives "Illegal for
// Master RUD."; without the middle literal it would end in "MasterRUD.". The name also stands
// alone, as in code 622, "No Master.".
#define MASTER_EXT_NAME "Master"
// Taken up by code 619, RUD_STANDBY, whose text is two names with a space literal between them and
// a full stop after: "RUD Standby.".
#define STANDBY_EXT_NAME "Standby"
// A name of two words with its own inner space, so an entry adds spaces only around it.
// Enumerators write it in full or as SP: STORAGE_POOL_NOT_FOUND (171) gives "Storage Pool not
// found." and FD_AND_SP_MISMATCH (197) gives "Protection Domain and Storage Pool mismatch.". The
// entries whose names begin with MARROWE or YUL use the same macro where they speak of a pool, for
// example code 2551, "MARROWE insufficient Storage Pool capacity.", so a new wording reaches them
// too.
#define STORAGE_POOL_EXT_NAME "Storage Pool"
// Appears in enumerators as FAULT_SET, FS and, in the plural, FSS: code 296,
// NOT_ENOUGH_FSS_IN_STORAGE_POOL, reads "Not enough Fault Sets in Storage Pool.". Codes 276
// (INVALID_FAULT_SET_ID) and 280 (INVALID_FS_ID) both come out as "Invalid Fault Set ID.". A text
// is therefore not a unique key: code that has to tell the two apart must compare the values and
// not the messages.
#define FAULT_SET_EXT_NAME "Fault Set"
// The wording differs from the macro's own name: an operator reads "Protection Domain" wherever
// the code says failure domain. Enumerators shorten it in several ways, such as FDOM in code 94,
// FD in code 142 and PD in code 1217, while code 169 spells out PROTECTION_DOMAIN. All four texts
// take the name from here; code 142, for example, reads "Protection Domain not found.". FD in this
// list thus stands for the domain and not for a file descriptor.
#define FAILURE_DOMAIN_EXT_NAME "Protection Domain"
// Independent of INI_EXT_NAME despite the similar macro name: changing one leaves the other's
// texts as they are. SCSI_INITIATOR_NOT_FOUND (155) reads "SCSI Initiator not found.", while
// INI_NOT_FOUND (80) reads "VOG not found.". Not every text about SCSI goes through this macro.
// Codes 83 and 85 have the word SCSI written into their literals, and code 331 does the same with
// "Initiator", so a new wording here would not reach those three.
#define SCSI_INI_EXT_NAME "SCSI Initiator"

// X(value, NAME, TYPE, text): TYPE is the suffix of a MosRCType enumerator.
// The name is only ever pasted or stringized, never expanded, so names such as
// TRUE and FALSE stay names.
// clang-format off
#define MOS_RC_LIST(X) \
    X(0, ILLEGAL, INTERNAL, "Illegal return code.") \
    X(1, ERROR, INTERNAL, "Error") \
    X(2, PENDING, INTERNAL, "Pending") \
    X(3, NOT_FOUND, INTERNAL, "Not found") \
    X(4, NOT_CONN, INTERNAL, "Not connected") \
    X(5, CLOSED, INTERNAL, "Internal Error #") \
    X(6, NOT_READY, INTERNAL, "Internal Error #") \
    X(7, ALREADY_EXISTS, INTERNAL, "Already exists") \
    X(8, ABORTED, INTERNAL, "Internal Error #") \
    X(9, NO_MORE_ELEMENTS, INTERNAL, "Internal Error #") \
    X(10, BUF_TOO_SMALL, INTERNAL, "Internal Error #") \
    X(11, INVALID, INTERNAL, "Invalid") \
    X(12, IO_FAULT_NOT_PRI, INTERNAL, "Internal Error #") \
    X(13, IO_FAULT_NOT_SEC, INTERNAL, "Internal Error #") \
    X(14, IO_FAULT_BLOCKED, INTERNAL, "Internal Error #") \
    X(15, IO_FAULT_NO_VOL, INTERNAL, "Internal Error #") \
    X(16, IO_FAULT_NO_COMB, INTERNAL, "Internal Error #") \
    X(17, IO_FAULT_WRONG_VOL_GEN, INTERNAL, "Internal Error #") \
    X(18, IO_FAULT_WRONG_COMB_GEN, INTERNAL, "Internal Error #") \
    X(19, IO_FAULT_TEST_FAILED, INTERNAL, "Internal Error #") \
    X(20, IO_HARD_ERROR, INTERNAL, "Internal Error #") \
    X(21, IO_ZERO_BUF, INTERNAL, "Internal Error #") \
    X(22, ZOMBIE, INTERNAL, "Internal Error #") \
    X(23, NO_MAPPINGS, INTERNAL, "Internal Error #") \
    X(24, NO_CHANGE, INTERNAL, "Internal Error #") \
    X(25, ID_UNKNOWN, INTERNAL, "Internal Error #") \
    X(26, INTERFACE_ERROR, INTERNAL, "Interface error") \
    X(27, NOT_NEEDED, INTERNAL, "Internal Error #") \
    X(28, BUSY, INTERNAL, "Internal Error #") \
    X(29, IGNORE, INTERNAL, "Internal Error #") \
    X(30, WRONG_STATE_TRANS, INTERNAL, "Internal Error #") \
    X(31, TGT_WRONG_GEN_NUM, INTERNAL, "Internal Error #") \
    X(32, RETRY, INTERNAL, "Retry") \
    X(33, DELAYED_RETRY, INTERNAL, "Internal Error #") \
    X(34, REMOTE_NOT_CONNECTED, INTERNAL, "Internal Error #") \
    X(35, DEV_MOUNTED, INTERNAL, "Internal Error #") \
    X(36, OBJECT_DELETING, INTERNAL, "Internal Error #") \
    X(37, TGT_ADD_DEVICE_VALIDATION_FAILED, CLIENT, TGT_EXT_NAME " add device validation failed.") \
    X(38, OLD_ACTOR_GENERATION, INTERNAL, "Old " ACTOR_EXT_NAME " generation.") \
    X(39, OLD_VOTE_ID, INTERNAL, "Internal Error #") \
    X(40, CLUSTER_DEGRADED, INTERNAL, "Cluster degraded.") \
    X(41, OLD_DEGRADED_GENERATION, INTERNAL, "Old degraded generation.") \
    X(42, DEGRADED_INFO_MISMATCH, INTERNAL, "Internal Error #") \
    X(43, ACTOR_HAS_LEASE, CLIENT, ACTOR_EXT_NAME " has lease.") \
    X(44, ACTOR_NO_LEASE, INTERNAL, "Internal Error #") \
    X(45, NO_DEVICES, INTERNAL, "No devices specified for " TGT_EXT_NAME) \
    X(46, UNKNOWN_MSG, CLIENT, "Unknown error. Please contact Customer Support") \
    X(47, MIGRATE_NOT_FOUND, INTERNAL, "Internal Error #") \
    X(48, MIGRATE_COMPLETED, INTERNAL, "Internal Error #") \
    X(49, TOO_MANY_OBJECTS, CLIENT, "Too many objects.") \
    X(50, NO_TEST, INTERNAL, "Test not found") \
    X(51, IO_FAULT_OLD_SCSI_GEN, INTERNAL, "Internal Error #") \
    X(52, IO_FAULT_NEW_SCSI_GEN, INTERNAL, "Internal Error #") \
    X(53, IO_FAULT_RESERVATION_CONFLICT, INTERNAL, "Internal Error #") \
    X(54, BAD_ITL, INTERNAL, "Bad ITL.") \
    X(55, WRONG_SEC_STATE, CLIENT, "Wrong secondary state.") \
    X(56, IO_FAULT_NO_SPACE, INTERNAL, "Internal Error #") \
    X(57, IO_FAULT_QUIESCED, INTERNAL, "Internal Error #") \
    X(58, NEED_WRITE_ACCESS, INTERNAL, "Write access is needed") \
    X(59, WRONG_TGT_ID, INTERNAL, "Wrong " TGT_EXT_NAME " ID. The provided hostnames probably belong to other " TGT_EXT_NAME "'s or the provided " TGT_EXT_NAME " ID format is illegal.") \
    X(60, WRONG_COMB_CMD_GEN, INTERNAL, "Internal Error #") \
    X(61, NO_SPARES, INTERNAL, "No spares.") \
    X(62, WRONG_CMD_PARAMS, CLIENT, "Wrong command parameters.") \
    X(63, INVALID_PERCENTAGE, CLIENT, "Invalid percentage.") \
    X(64, PARAMETER_OUT_OF_RANGE, INTERNAL, "Parameter out of range") \
    X(65, SUCCESS, CLIENT, "Success") \
    X(66, PASSWORD_ALREADY_USED, CLIENT, "Password already used.") \
    X(67, NO_RESOURCES, CLIENT, "Insufficient resources") \
    X(68, TIMEOUT, CLIENT, "A timeout occurred") \
    X(69, COMMUNICATION_ERROR, CLIENT, "Communication error") \
    X(70, WRONG_RECONF_MODE, CLIENT, TGT_EXT_NAME " is being configured. Please retry the command") \
    X(71, TGT_ADD_DEV_OPEN_ERROR, CLIENT, TGT_EXT_NAME " add device open error.") \
    X(72, TGT_ADD_DEV_SIZE_PROBLEM, CLIENT, "The " TGT_EXT_NAME " device size is out of the supported range") \
    X(73, TGT_ADD_DEV_IO_ERROR, CLIENT, "Add " TGT_EXT_NAME " device IO error") \
    X(74, TGT_ACTIVE_ATTACH_TO_THIS_RUD, CLIENT, TGT_EXT_NAME " active attached to this " RUD_EXT_NAME ".") \
    X(75, TGT_ALREADY_ATTACH_TO_THIS_RUD, CLIENT, TGT_EXT_NAME " already attached to this " RUD_EXT_NAME ".") \
    X(76, TGT_ACTIVE_ATTACH_TO_OTHER_RUD, CLIENT, TGT_EXT_NAME " active attached to other " RUD_EXT_NAME ".") \
    X(77, TGT_ALREADY_ATTACH_TO_OTHER_RUD, CLIENT, TGT_EXT_NAME " already attached to other " RUD_EXT_NAME ".") \
    X(78, TGT_NOT_FOUND, CLIENT, TGT_EXT_NAME " not found.") \
    X(79, VOL_NOT_FOUND, CLIENT, "Volume not found.") \
    X(80, INI_NOT_FOUND, CLIENT, INI_EXT_NAME " not found.") \
    X(81, VOL_ALREADY_MAPPED_TO_THIS_INI, CLIENT, "Volume already mapped to this " INI_EXT_NAME ".") \
    X(82, VOL_ALREADY_MAPPED_TO_ALL_INIS, CLIENT, "Volume already mapped to all " INI_EXT_NAME "s.") \
    X(83, VOL_ALREADY_MAPPED_TO_SCSI, CLIENT, "Volume already mapped to SCSI.") \
    X(84, VOL_NOT_MAPPED_TO_INI, CLIENT, "Volume not mapped to " INI_EXT_NAME ".") \
    X(85, VOL_NOT_MAPPED_TO_SCSI, CLIENT, "Volume not mapped to SCSI.") \
    X(86, VOL_MAPPED_TO_ALL_INIS, CLIENT, "Volume mapped to all " INI_EXT_NAME "s.") \
    X(87, TOO_MANY_MAPPINGS, CLIENT, "Too many mappings.") \
    X(88, INVALID_VOL_ID, CLIENT, "Invalid volume ID.") \
    X(89, INVALID_TGT_ID, CLIENT, "Invalid " TGT_EXT_NAME " ID.") \
    X(90, INVALID_INI_ID, CLIENT, "Invalid " INI_EXT_NAME " ID.") \
    X(91, HOST_NOT_FOUND, CLIENT, "Host not found.") \
    X(92, DUP_HOST_NAME, CLIENT, "Duplicate host name.") \
    X(93, TGT_ADDR_AND_PORT_IN_USE, CLIENT, TGT_EXT_NAME " address and port in use.") \
    X(94, TOO_MANY_TGTS_IN_FDOM, CLIENT, "Too many " TGT_EXT_NAME "s in " FAILURE_DOMAIN_EXT_NAME ".") \
    X(95, TOO_MANY_TGTS, CLIENT, "Too many " TGT_EXT_NAME "s.") \
    X(96, TOO_MANY_VOLS_IN_SP, CLIENT, "Too many volumes in " STORAGE_POOL_EXT_NAME ".") \
    X(97, TOO_MANY_VOLS, CLIENT, "Too many volumes.") \
    X(98, TGT_NAME_IN_USE, CLIENT, TGT_EXT_NAME " name in use.") \
    X(99, VOL_NAME_IN_USE, CLIENT, "Volume name in use.") \
    X(100, DUPLICATE_TGT_DEVICE_NAME, CLIENT, "Duplicate " TGT_EXT_NAME " device name") \
    X(101, DUPLICATE_VOG_IP, CLIENT, "Duplicate " INI_EXT_NAME " IP.") \
    X(102, TGT_NOT_UNDER_REMOVAL, CLIENT, TGT_EXT_NAME " not under removal.") \
    X(103, TGT_BEING_REMOVED, CLIENT, TGT_EXT_NAME " being removed.") \
    X(104, VOL_MAPPED, CLIENT, "Volume mapped.") \
    X(105, WRONG_CLUSTER_STATE, CLIENT, "Wrong cluster state.") \
    X(106, TOO_MANY_VOTERS, CLIENT, "Too many " VOTER_EXT_NAME "s.") \
    X(107, VOTER_NOT_CONFIG, CLIENT, VOTER_EXT_NAME " not configured.") \
    X(108, PRIMARY_RUD_ALREADY_CONFIG, CLIENT, "Primary " RUD_EXT_NAME " already configured.") \
    X(109, ALREADY_IN_SINGLE_MODE, CLIENT, "Already in single mode.") \
    X(110, ALREADY_IN_CLUSTER_MODE, CLIENT, "Already in cluster mode.") \
    X(111, SECONDARY_RUD_NOT_CONFIG, CLIENT, "Secondary " RUD_EXT_NAME " not configured.") \
    X(112, SECONDARY_RUD_NOT_CONNECTED, CLIENT, "Secondary " RUD_EXT_NAME " not connected.") \
    X(113, ERROR_CONFIG_SEC_RUD, CLIENT, "Error configuration secondary " RUD_EXT_NAME ".") \
    X(114, UNABLE_TO_OPEN_VIRTUAL_INTF, CLIENT, "Unable to open virtual interface.") \
    X(115, MISSING_VIRTUAL_IP, CLIENT, "Missing virtual IP.") \
    X(116, VIRTUAL_IP_ALREADY_EXIST, CLIENT, "Virtual IP already exist.") \
    X(117, UNABLE_TO_REMOVE_VIRTUAL_INTF, CLIENT, "Unable to remove virtual interface.") \
    X(118, UNABLE_TO_REMOVE_VIRTUAL_INTF_SEC_RUD_EXISTS, CLIENT, "Unable to remove virtual interface secondary " RUD_EXT_NAME " exists.") \
    X(119, UNABLE_TO_REMOVE_VIRTUAL_INTF_VOTER_EXISTS, CLIENT, "Unable to remove virtual interface " VOTER_EXT_NAME " exists.") \
    X(120, BAD_HOSTNAME, CLIENT, "Bad hostname.") \
    X(121, WRONG_ACTOR_USE_VIRTUAL, CLIENT, "Wrong " ACTOR_EXT_NAME " use virtual.") \
    X(122, CMD_ONLY_IN_CLUSTER, CLIENT, "Command only in cluster.") \
    X(123, CMD_ONLY_IN_SINGLE, CLIENT, "Command only in single.") \
    X(124, CMD_ERROR_CLUSTER_DEGRADED, CLIENT, "Command error cluster degraded.") \
    X(125, TOO_MANY_DEVICES, CLIENT, "Too many devices.") \
    X(126, TGT_DEVICE_NOT_FOUND, CLIENT, "Could not find the " TGT_EXT_NAME " device") \
    X(133, VOL_DECREASE_NOT_SUPPORTED, CLIENT, "Volume decrease not supported.") \
    X(134, SEC_IP_EQUAL_PRI_IP, CLIENT, "Secondary IP equal primary IP.") \
    X(135, TGT_DEV_BEING_REMOVED, CLIENT, TGT_EXT_NAME " device being removed.") \
    X(136, NOT_ENOUGH_TGT_DEV, CLIENT, "Not enough " TGT_EXT_NAME " device.") \
    X(137, DEV_NOT_UNDER_REMOVAL, CLIENT, "Device not under removal.") \
    X(138, TGT_ALREADY_ADDING_DEV, CLIENT, TGT_EXT_NAME " already adding device.") \
    X(139, INVALID_DEV_ID, CLIENT, "The device ID is invalid. Please use a valid device ID.") \
    X(140, TOO_MANY_FDS, CLIENT, "Too many " FAILURE_DOMAIN_EXT_NAME "s.") \
    X(141, FD_NAME_IN_USE, CLIENT, FAILURE_DOMAIN_EXT_NAME " name in use.") \
    X(142, FD_NOT_FOUND, CLIENT, FAILURE_DOMAIN_EXT_NAME " not found.") \
    X(143, FD_HAS_TGTS, CLIENT, FAILURE_DOMAIN_EXT_NAME " has " TGT_EXT_NAME "s.") \
    X(144, NOT_ENOUGH_TGTS_IN_STORAGE_POOL, CLIENT, "Not enough " TGT_EXT_NAME "s in " STORAGE_POOL_EXT_NAME ".") \
    X(145, REMOVE_IN_PROGRESS, CLIENT, "Remove in progress.") \
    X(146, ENCRYPTION_AT_REST_ALREADY_ENABLED, CLIENT, "Encryption at rest already enabled.") \
    X(147, ENCRYPTION_AT_REST_ALREADY_DISABLED, CLIENT, "Encryption at rest already disabled.") \
    X(148, NET_TEST_NOT_FOUND, CLIENT, "Net test not found.") \
    X(149, NET_TEST_IN_PROGRESS, CLIENT, "Net test in progress.") \
    X(150, TOO_MANY_SCSI_INTIATORS, CLIENT, "Too many " SCSI_INI_EXT_NAME "s.") \
    X(151, SCSI_WITH_NAME_ALREADY_EXISTS, CLIENT, "SCSI with name already exists.") \
    X(152, ISCSI_WITH_IQN_ALRADY_EXISTS, CLIENT, "ISCSI with IQN already exists.") \
    X(153, LUN_NUM_BUSY, CLIENT, "LUN number busy.") \
    X(154, NO_MORE_LUN_NUM_AVAILABLE, CLIENT, "No more LUN number available.") \
    X(155, SCSI_INITIATOR_NOT_FOUND, CLIENT, SCSI_INI_EXT_NAME " not found.") \
    X(156, SCSI_INITIATOR_IS_MAPPED, CLIENT, SCSI_INI_EXT_NAME " is mapped.") \
    X(157, DRL_ALREADY_HARDENED, CLIENT, "DRL already hardened.") \
    X(158, DRL_ALREADY_MEM_ONLY, CLIENT, "DRL already memory only.") \
    X(160, TGT_DEV_ALREADY_ACTIVE, CLIENT, TGT_EXT_NAME " device already active.") \
    X(161, TGT_DEV_WRONG_TEST_MODE, CLIENT, TGT_EXT_NAME " device wrong test mode.") \
    X(162, TGT_DEV_WRONG_TEST_STATE, CLIENT, TGT_EXT_NAME " device wrong test state.") \
    X(163, TGT_DEV_TEST_IN_PROGRESS, CLIENT, TGT_EXT_NAME " device test in progress.") \
    X(164, VOL_ALLOC_ERROR_BUSY, CLIENT, "Volume allocation error busy.") \
    X(165, CAPACITY_HIGHLY_UNBALANCED, CLIENT, "Capacity highly unbalanced.") \
    X(166, VOL_CREATE_FAIL, CLIENT, "Volume create fail.") \
    X(167, INVALID_PASSWORD, CLIENT, "Invalid password.") \
    X(168, NO_PERMISSIONS, CLIENT, "No permissions.") \
    X(169, TOO_MANY_STORAGE_POOLS_IN_PROTECTION_DOMAIN, CLIENT, "Too many " STORAGE_POOL_EXT_NAME "s in " FAILURE_DOMAIN_EXT_NAME ".") \
    X(170, STORAGE_POOL_ALREADY_EXISTS, CLIENT, STORAGE_POOL_EXT_NAME " already exists.") \
    X(171, STORAGE_POOL_NOT_FOUND, CLIENT, STORAGE_POOL_EXT_NAME " not found.") \
    X(172, STORAGE_POOL_HAS_DEVS, CLIENT, STORAGE_POOL_EXT_NAME " has devices.") \
    X(173, STORAGE_POOL_NAME_ALREADY_EXISTS, CLIENT, STORAGE_POOL_EXT_NAME " name already exists.") \
    X(174, INVALID_STORAGE_POOL_ID, CLIENT, "Invalid " STORAGE_POOL_EXT_NAME " ID.") \
    X(175, DEFAULT_STORAGE_POOL_CAN_NOT_BE_REMOVED, CLIENT, "Default " STORAGE_POOL_EXT_NAME " can not be removed.") \
    X(176, FD_HAS_STORAGE_POOLS, CLIENT, FAILURE_DOMAIN_EXT_NAME " has " STORAGE_POOL_EXT_NAME "s.") \
    X(180, INI_HAS_MAPPINGS, CLIENT, INI_EXT_NAME " has mappings.") \
    X(181, TOO_MANY_VOLS_IN_VTREE, CLIENT, "Too many volumes in volume tree.") \
    X(182, TOO_MANY_SNAPS_IN_VTREE, CLIENT, "Too many snapshots in volume tree.") \
    X(183, NOTHING_TO_DO, CLIENT, "Nothing to do.") \
    X(184, TOO_MANY_DEVICES_IN_STORAGE_POOL, CLIENT, "Too many devices in " STORAGE_POOL_EXT_NAME ".") \
    X(185, VOL_NOT_FOUND_FOR_SNAP_GROUP, CLIENT, "Volume not found for snapshot group.") \
    X(186, TOO_MANY_IPS, CLIENT, "There are too many IP addresses for " TGT_EXT_NAME) \
    X(187, LAST_IP, CLIENT, "Last IP.") \
    X(188, NO_DEFAULT_STORAGE_POOL, CLIENT, "No default " STORAGE_POOL_EXT_NAME ".") \
    X(189, VTREE_SIZE_UNAVAILABLE, CLIENT, "Volume tree size unavailable.") \
    X(190, VOL_SIZE_TOO_LARGE, CLIENT, "Volume size too large.") \
    X(191, CAPACITY_TOO_LOW_FOR_SNAP, CLIENT, "Capacity too low for snapshot.") \
    X(192, IP_BELONGS_TO_OTHER_TGT, CLIENT, "IP belongs to other " TGT_EXT_NAME ".") \
    X(193, TGT_IP_NOT_FOUND, CLIENT, TGT_EXT_NAME " IP not found.") \
    X(194, INVALID_PORT, CLIENT, "Invalid port.") \
    X(195, BAD_THRESHOLD_VALUE, CLIENT, "Bad threshold value.") \
    X(196, STORAGE_POOL_HAS_VOLS, CLIENT, STORAGE_POOL_EXT_NAME " has volumes.") \
    X(197, FD_AND_SP_MISMATCH, CLIENT, FAILURE_DOMAIN_EXT_NAME " and " STORAGE_POOL_EXT_NAME " mismatch.") \
    X(198, VTREE_ID_MISMATCH, CLIENT, "Volume tree ID mismatch.") \
    X(199, TGT_MUST_HAVE_TGT_IP_ROLE, CLIENT, TGT_EXT_NAME " must have " TGT_EXT_NAME " IP role.") \
    X(200, TGT_IP_ALREADY_EXISTS, CLIENT, TGT_EXT_NAME " IP already exists.") \
    X(201, ROLE_ALREADY_SET, CLIENT, "Role already set.") \
    X(202, CLUSTER_ID_MISMATCH, CLIENT, "Cluster ID mismatch.") \
    X(203, BAD_THROTTLING_VALUE, CLIENT, "Bad throttling value.") \
    X(204, IO_FAULT_VOL_NOT_THIN, INTERNAL, "I/O fault volume not thin.") \
    X(205, IO_FAULT_VOL_HAS_SNAPSHOTS, INTERNAL, "I/O fault volume has snapshots.") \
    X(206, DEV_NAME_ALREADY_EXISTS, CLIENT, "Device name already exists.") \
    X(207, DEV_SIZE_TOO_SMALL, CLIENT, "Device size too small.") \
    X(208, DEV_SIZE_TOO_LARGE, CLIENT, "Device size too large.") \
    X(209, NO_RESULTS_RETURNED, CLIENT, "No results have been returned") \
    X(210, SECONDARY_RUD_ALREADY_EXISTS, CLIENT, "Secondary " RUD_EXT_NAME " already exists.") \
    X(211, SECONDARY_RUD_COMMUNICATION_ERROR, CLIENT, "Secondary " RUD_EXT_NAME " communication error.") \
    X(212, VOL_REMOVE_IN_PROGRESS, CLIENT, "Volume remove in progress.") \
    X(213, FD_NOT_ACTIVE, CLIENT, FAILURE_DOMAIN_EXT_NAME " not active.") \
    X(214, IO_FAULT_IS_QUIESCED, INTERNAL, "I/O fault is quiesced.") \
    X(215, NO_TGTS_IN_FD, CLIENT, "No " TGT_EXT_NAME "s in " FAILURE_DOMAIN_EXT_NAME ".") \
    X(216, FD_CAPACITY_NOT_PROTECTED, CLIENT, FAILURE_DOMAIN_EXT_NAME " capacity not protected.") \
    X(217, FD_NOT_SHUTDOWN, CLIENT, FAILURE_DOMAIN_EXT_NAME " not shutdown.") \
    X(218, FD_STATE_CHANGE_IN_PROGRESS, CLIENT, FAILURE_DOMAIN_EXT_NAME " state change in progress.") \
    X(219, TGT_NOT_HEALTHY, CLIENT, TGT_EXT_NAME " not healthy.") \
    X(220, TGT_DEV_NOT_HEALTHY, CLIENT, TGT_EXT_NAME " device not healthy.") \
    X(221, WRONG_QUIESCE_GEN, INTERNAL, "Wrong quiesce generation.") \
    X(222, FD_ALREADY_EXISTS, CLIENT, FAILURE_DOMAIN_EXT_NAME " already exists.") \
    X(223, INVALID_DRL, CLIENT, "Invalid DRL.") \
    X(224, VOTER_COMMUNICATION_ERROR, CLIENT, VOTER_EXT_NAME " communication error.") \
    X(225, VOL_SIZE_ILLEGAL, CLIENT, "Volume size illegal.") \
    X(226, LONG_NAME, CLIENT, "Long name.") \
    X(227, INVALID_NAME, CLIENT, "Invalid name.") \
    X(228, INVALID_FD_ID, CLIENT, "Invalid " FAILURE_DOMAIN_EXT_NAME " ID.") \
    X(229, INVALID_SCSI_ID, CLIENT, "Invalid SCSI ID.") \
    X(230, INVALID_VTREE_ID, CLIENT, "Invalid volume tree ID.") \
    X(231, INVALID_SNAP_ID, CLIENT, "Invalid snapshot ID.") \
    X(232, INVALID_TGT_DEV_ID, CLIENT, "Invalid " TGT_EXT_NAME " device ID.") \
    X(233, PASSWORD_TOO_SHORT, CLIENT, "Password too short.") \
    X(234, USER_NOT_FOUND, CLIENT, "User not found.") \
    X(235, VOTER_ALREADY_CONFIGURED, CLIENT, VOTER_EXT_NAME " already configured.") \
    X(236, WRONG_RECEIVE_GROUP, CLIENT, "Wrong receive group.") \
    X(237, BAD_PRIMARY_RUD_IP, CLIENT, "Bad primary " RUD_EXT_NAME " IP.") \
    X(238, SEC_IP_EQUAL_TB_IP, CLIENT, "Secondary IP equal " VOTER_EXT_NAME " IP.") \
    X(239, TB_IP_EQUAL_SEC_IP, CLIENT, VOTER_EXT_NAME " IP equal secondary IP.") \
    X(240, TB_IP_EQUAL_PRIMARY_IP, CLIENT, VOTER_EXT_NAME " IP equal primary IP.") \
    X(241, ILLEGAL_CMD_FOR_TB, CLIENT, "Illegal command for " VOTER_EXT_NAME ".") \
    X(242, BAD_SECONDARY_RUD_IP, CLIENT, "Bad secondary " RUD_EXT_NAME " IP.") \
    X(243, TB_IS_RUD, CLIENT, VOTER_EXT_NAME " is " RUD_EXT_NAME ".") \
    X(244, TGT_DEVICE_NAME_CHANGED, CLIENT, TGT_EXT_NAME " device name changed.") \
    X(256, PERMISSION_DENIED, CLIENT, "Permission denied.") \
    X(257, INVALID_SESSION, CLIENT, "Invalid session.") \
    X(258, PASSWORD_CHANGE_REQUIRED, CLIENT, "Password change required.") \
    X(259, USER_ALREADY_EXIST, CLIENT, "User already exist.") \
    X(260, TOO_MANY_USERS, CLIENT, "Too many users.") \
    X(261, TOO_MANY_SESSIONS, CLIENT, "Too many sessions.") \
    X(262, OLD_PASSWORD_MISMATCH, CLIENT, "Old password mismatch.") \
    X(263, USER_CAN_NOT_MODIFY_HIMSELF, CLIENT, "User can not modify himself.") \
    X(264, PASSWORD_LACKS_DIVERSITY, CLIENT, "Password lacks diversity.") \
    X(265, NUM_PARALLEL_MSG_TOO_LOW, CLIENT, "Number parallel message too low.") \
    X(266, NUM_PARALLEL_MSG_TOO_HIGH, CLIENT, "Number parallel message too high.") \
    X(267, NETWORK_TEST_SIZE_TOO_HIGH, CLIENT, "Network test size too high.") \
    X(268, NETWORK_TEST_LENGTH_TOO_HIGH, CLIENT, "Network test length too high.") \
    X(269, NETWORK_TEST_MUST_LIMIT_EITHER_TIME_OR_SIZE, CLIENT, "Network test must limit either time or size.") \
    X(270, NOT_ENOUGH_TGTS_IN_FD_FOR_TEST, CLIENT, "Not enough " TGT_EXT_NAME "s in " FAILURE_DOMAIN_EXT_NAME " for test.") \
    X(271, NOT_ALLOWED_IN_SP_WITH_DEVS, CLIENT, "Not allowed in " STORAGE_POOL_EXT_NAME " with devices.") \
    X(272, TOO_MANY_FAULT_SETS, CLIENT, "Too many " FAULT_SET_EXT_NAME "s.") \
    X(273, FAULT_SET_ALREADY_EXISTS, CLIENT, FAULT_SET_EXT_NAME " already exists.") \
    X(274, FAULT_SET_NOT_FOUND, CLIENT, FAULT_SET_EXT_NAME " not found.") \
    X(275, FAULT_SET_NAME_ALREADY_EXISTS, CLIENT, FAULT_SET_EXT_NAME " name already exists.") \
    X(276, INVALID_FAULT_SET_ID, CLIENT, "Invalid " FAULT_SET_EXT_NAME " ID.") \
    X(277, FAULT_SET_HAS_TGTS, CLIENT, FAULT_SET_EXT_NAME " has " TGT_EXT_NAME "s.") \
    X(278, FD_HAS_FAULT_SETS, CLIENT, FAILURE_DOMAIN_EXT_NAME " has " FAULT_SET_EXT_NAME "s.") \
    X(279, TOO_MANY_TGTS_IN_FS, CLIENT, "Too many " TGT_EXT_NAME "s in " FAULT_SET_EXT_NAME ".") \
    X(280, INVALID_FS_ID, CLIENT, "Invalid " FAULT_SET_EXT_NAME " ID.") \
    X(281, FD_AND_FS_MISMATCH, CLIENT, FAILURE_DOMAIN_EXT_NAME " and " FAULT_SET_EXT_NAME " mismatch.") \
    X(282, TGT_ALREADY_IN_FS, CLIENT, TGT_EXT_NAME " already in " FAULT_SET_EXT_NAME ".") \
    X(283, MISSING_PARAM_FOR_POLICY, CLIENT, "Missing parameter for policy.") \
    X(284, TGT_MUST_HAVE_INI_IP_ROLE, CLIENT, TGT_EXT_NAME " must have " INI_EXT_NAME " IP role.") \
    X(285, INI_NAME_MISMATCH, CLIENT, INI_EXT_NAME " name mismatch.") \
    X(286, IXO_PACKAGE_ALREADY_INSTALLED, CLIENT, "IXO package already installed.") \
    X(287, IXO_PACKAGE_NOT_INSTALLED, CLIENT, "IXO package not installed.") \
    X(289, IXO_MULTIPLE_PACKAGES_INSTALLED, CLIENT, "IXO multiple packages installed.") \
    X(290, IXO_COMMAND_FAILED, CLIENT, "IXO command failed.") \
    X(291, IXO_INVALID_PASSWORD, CLIENT, "IXO invalid password.") \
    X(292, INVALID_DEVICE_PATH, CLIENT, "The path to the device is invalid. Please ensure that you are using the correct path.") \
    X(293, INVALID_THROTTLE_INFO, CLIENT, "Invalid throttle information.") \
    X(294, EXCEED_SYSTEM_CAPACITY_LIMITATIONS, CLIENT, "Exceed system capacity limitations.") \
    X(295, TOO_MANY_VOLS_IN_FD, CLIENT, "Too many volumes in " FAILURE_DOMAIN_EXT_NAME ".") \
    X(296, NOT_ENOUGH_FSS_IN_STORAGE_POOL, CLIENT, "Not enough " FAULT_SET_EXT_NAME "s in " STORAGE_POOL_EXT_NAME ".") \
    X(297, NOT_SUPPORTED, CLIENT, "This command is not supported.") \
    X(298, ILLEGAL_NUM_IPS, CLIENT, "Illegal number IP addresses.") \
    X(299, OVERFLOW_IPS, CLIENT, "Overflow IP addresses.") \
    X(300, RAMCACHE_WRONG_STATE, CLIENT, "RAM cache wrong state.") \
    X(301, RAMCACHE_IS_FROZEN, CLIENT, "RAM cache is frozen.") \
    X(302, RAMCACHE_IS_DISABLED, CLIENT, "RAM cache is disabled.") \
    X(303, INI_MAPPED_TO_TOO_MANY_VOLS, CLIENT, INI_EXT_NAME " mapped to too many volumes.") \
    X(304, IXO_OPERATION_NOT_PERMITTED, CLIENT, "IXO operation not permitted.") \
    X(305, IXO_FILE_IS_TOO_LARGE, CLIENT, "IXO file is too large.") \
    X(306, NOT_ALLOWED_MORE_THAN_ONE_MAPPING, CLIENT, "Not allowed more than one mapping.") \
    X(307, INI_MUST_BE_DISCONNECTED, CLIENT, INI_EXT_NAME " must be disconnected.") \
    X(308, NUM_IO_BUFFS_ALREADY_SET, CLIENT, "Number I/O buffers already set.") \
    X(309, TOO_MUCH_THIN_CAPACITY, CLIENT, "Too much thin capacity.") \
    X(310, ALREADY_IN_START_STATE, CLIENT, "Already in start state.") \
    X(311, ALREADY_IN_STOPPED_STATE, CLIENT, "Already in stopped state.") \
    X(312, REMOTE_SYSLOG_IS_BUSY, CLIENT, "Remote syslog is busy.") \
    X(313, SYSLOG_FACILITY_ILLEGAL_VALUE, CLIENT, "Syslog facility illegal value.") \
    X(314, VOL_MAPPED_TO_SCSI_INITIATOR, CLIENT, "Volume mapped to " SCSI_INI_EXT_NAME ".") \
    X(315, NOT_ENOUGH_DEVICES_IN_STORAGE_POOL_FOR_REMOVAL, CLIENT, "Not enough devices in " STORAGE_POOL_EXT_NAME " for removal.") \
    X(316, INVALID_TGT_NETWORK_LIMITS, CLIENT, "Invalid " TGT_EXT_NAME " network limits.") \
    X(317, IXO_WRONG_ID, CLIENT, "IXO wrong ID.") \
    X(318, AT_LEAST_ONE_TGT_FAILED, CLIENT, "At least one " TGT_EXT_NAME " failed.") \
    X(319, IXO_GET_FREE_DISK_SPACE_COMMAND_FAILED, CLIENT, "IXO get free disk space command failed.") \
    X(321, DISABLED, INTERNAL, "Feature is disabled.") \
    X(322, INVALID_LUN_NUM, CLIENT, "Invalid LUN number.") \
    X(323, THICK_VOL_RESERVATION_VIOLATION, CLIENT, "Thick volume reservation violation.") \
    X(324, VOL_ALREADY_MAPPED_TO_AN_INI, CLIENT, "Volume already mapped to an " INI_EXT_NAME ".") \
    X(325, INVALID_SPARE_PERCENTAGE, CLIENT, "Invalid spare percentage.") \
    X(326, TGT_ALREADY_EXISTS_AND_BEING_REMOVED, CLIENT, TGT_EXT_NAME " already exists and being removed.") \
    X(327, ONE_TGT_DEV_BEING_REMOVED, CLIENT, "One " TGT_EXT_NAME " device being removed.") \
    X(328, ONE_TGT_DEV_ALREADY_ACTIVE, CLIENT, "One " TGT_EXT_NAME " device already active.") \
    X(329, ONE_TGT_DEV_WRONG_TEST_STATE, CLIENT, "One " TGT_EXT_NAME " device wrong test state.") \
    X(330, ONE_TGT_DEV_WRONG_TEST_MODE, CLIENT, "One " TGT_EXT_NAME " device wrong test mode.") \
    X(331, INITIATOR_NOT_APPROVED, CLIENT, "Initiator not approved.") \
    X(332, RAMCACHE_SIZE_TOO_LARGE, CLIENT, "RAM cache size too large.") \
    X(333, RAMCACHE_SIZE_TOO_SMALL, CLIENT, "RAM cache size too small.") \
    X(334, VOTER_ALREADY_EXISTS, CLIENT, VOTER_EXT_NAME " already exists.") \
    X(335, TOO_MANY_REMOTE_SYSLOG_CLIENTS, CLIENT, "Too many remote syslog clients.") \
    X(336, REMOTE_SYSLOG_CLIENT_NOT_FOUND, CLIENT, "Remote syslog client not found.") \
    X(337, IP_ALREADY_EXISTS, CLIENT, "IP already exists.") \
    X(338, MANAGER_ID_ALREADY_EXISTS, CLIENT, "Manager ID already exists.") \
    X(339, VOLUME_AND_SNAPSHOT_MATCH, CLIENT, "Volume and snapshot match.") \
    X(340, ZEROPAD_AND_SCANNER, CLIENT, "Zero padding and scanner.") \
    X(341, INVALID_SCANNER_BW_LIMIT, CLIENT, "Invalid scanner bandwidth limit.") \
    X(342, ADDRESS_BELONGS_TO_DIFFERENT_TGT, CLIENT, "Address belongs to different " TGT_EXT_NAME ".") \
    X(345, CLIENT_TOO_OLD, CLIENT, "Client too old.") \
    X(346, CAPACITY_TOO_LOW_FOR_THIN_VOL, CLIENT, "Capacity too low for thin volume.") \
    X(347, TOO_MANY_STORAGE_POOLS, CLIENT, "Too many " STORAGE_POOL_EXT_NAME "s.") \
    X(348, REMOTE_PERMISSION_DENIED, CLIENT, "Remote permission denied.") \
    X(349, TGT_ADD_DEV_IS_PARTITIONED, CLIENT, TGT_EXT_NAME " add device is partitioned.") \
    X(350, TGT_ADD_DEV_IS_MOUNTED, CLIENT, TGT_EXT_NAME " add device is mounted.") \
    X(351, INVALID_DEVICE_HEADER_SIGNATURE, CLIENT, "Found an invalid device header signature") \
    X(352, TOO_MANY_VIRTUAL_IPS, CLIENT, "Too many virtual IP addresses.") \
    X(353, DUPLICATE_VIRTUAL_IP, CLIENT, "Duplicate virtual IP.") \
    X(354, DUPLICATE_VIRTUAL_IP_IFC, CLIENT, "Duplicate virtual IP interface.") \
    X(355, PORT_ALREADY_EXISTS, CLIENT, "Port already exists.") \
    X(360, GET_INFO_FAILED, CLIENT, "Get information failed.") \
    X(361, INVALID_GUID, CLIENT, "Invalid GUID.") \
    X(362, IO_FAULT_DEVICE_ERROR, INTERNAL, "Internal Error #") \
    X(400, PYTHON_NOT_INSTALLED, CLIENT, "Python not installed.") \
    X(401, IXO_VERSION_IS_NEWER_THAN_IXO, CLIENT, "IXO version is newer than IXO.") \
    X(402, VERSION_TOO_NEW, INTERNAL, "Version too new.") \
    X(403, VERSION_TOO_OLD, INTERNAL, "Version too old.") \
    X(404, WRONG_UPGRADE_STATE, CLIENT, "Wrong upgrade state.") \
    X(405, NOT_ALL_TGTS_UPGRADED, CLIENT, "Not all " TGT_EXT_NAME "s upgraded.") \
    X(406, UPGRADE_NOT_FINISHED, CLIENT, "Upgrade not finished.") \
    X(407, CLUSTER_NOT_UPGRADED, CLIENT, "Cluster not upgraded.") \
    X(408, INVALID_PERFORMANCE_PARAMETER, CLIENT, "Performance parameter value is out of range. Please refer to the events log for further details") \
    X(409, DIF_ATTACH_MISSING, INTERNAL, "DIF attached missing.") \
    X(410, TGT_TOO_OLD, CLIENT, TGT_EXT_NAME " too old.") \
    X(411, LOGICAL_BLOCK_CHECK_GUARD_FAILED, CLIENT, "T10 DIF 'guard' failed a verification check") \
    X(412, LOGICAL_BLOCK_CHECK_APP_TAG_FAILED, CLIENT, "T10 DIF 'AppTag' failed a verification check") \
    X(413, LOGICAL_BLOCK_CHECK_REF_TAG_FAILED, CLIENT, "T10 DIF 'RefTag' failed a verification check") \
    X(414, FALSE, CLIENT, "False.") \
    X(415, TRUE, CLIENT, "True.") \
    X(416, UMT_NUM_UPDATE_IS_STUCK, CLIENT, "Update of UMT num takes too long") \
    X(417, PEER_ID_MISMATCH, INTERNAL, "Peer ID mismatch.") \
    X(418, CERT_VERIFY_FAILURE, INTERNAL, "Certificate verify failure.") \
    X(419, FCACHE_INVALID_DRIVER_PATH, CLIENT, "Fcache invalid driver path.") \
    X(420, FCACHE_API_VERSION_MISMATCH, CLIENT, "Fcache API version mismatch.") \
    X(421, TOO_MANY_FCACHE_DEVICES, CLIENT, "Too many Fcache devices.") \
    X(422, DEPRECATED_MSG, CLIENT, "Deprecated message. Please contact Customer Support.") \
    X(423, INVALID_FCACHE_PAGESIZE, CLIENT, "Invalid Fcache page size.") \
    X(424, INVALID_FCACHE_MAXIOSIZE, CLIENT, "Invalid Fcache maximum I/O size.") \
    X(425, TGT_ALREADY_IN_MM, CLIENT, TGT_EXT_NAME " already in maintenance mode.") \
    X(426, TGT_NOT_IN_MM, CLIENT, TGT_EXT_NAME " not in maintenance mode.") \
    X(427, TGT_MM_CONFILICT, CLIENT, TGT_EXT_NAME " maintenance mode conflict.") \
    X(429, DEGRADED_OR_FAILED_DATA, CLIENT, "Degraded or failed data.") \
    X(430, TGT_MM_INSUFFICIENT_FREE_CAP, CLIENT, TGT_EXT_NAME " maintenance mode insufficient free capacity.") \
    X(431, SIG_VERIFY_FAILURE, CLIENT, "Signature verify failure.") \
    X(432, NET_SECURITY_DISABLED_ON_SERVER, CLIENT, "Net security disabled on server.") \
    X(433, NO_MEMORY, CLIENT, "Out of memory") \
    X(434, VOG_IOCTL_ERROR, CLIENT, INI_EXT_NAME " ioctl error.") \
    X(435, INVALID_ARG, CLIENT, "Invalid argument.") \
    X(436, RUD_IP_ALREADY_EXISTS, CLIENT, RUD_EXT_NAME " IP already exists.") \
    X(437, VOG_GUID_ALREADY_EXISTS, CLIENT, INI_EXT_NAME " GUID already exists.") \
    X(438, CLUSTER_FROZEN, INTERNAL, "Cluster frozen.") \
    X(439, TOO_MANY_RUDS, CLIENT, "Too many " RUD_EXT_NAME "s.") \
    X(440, ACTOR_ALREADY_CONFIGURED, CLIENT, ACTOR_EXT_NAME " already configured.") \
    X(441, RUD_NOT_CONNECTED, CLIENT, RUD_EXT_NAME " not connected.") \
    X(442, ERROR_CONFIG_REMOTE_RUD, CLIENT, "Error configuration remote " RUD_EXT_NAME ".") \
    X(443, RUD_IN_CLUSTER, CLIENT, RUD_EXT_NAME " in cluster.") \
    X(444, RUD_DOES_NOT_EXIST, CLIENT, "The " RUD_EXT_NAME " could not be found") \
    X(445, CMD_ERROR_ID_NOT_IN_CLUSTER, CLIENT, "Command error ID not in cluster.") \
    X(446, RUD_NAME_ALREADY_EXISTS, CLIENT, RUD_EXT_NAME " name already exists.") \
    X(447, ALREADY_IN_THIS_CLUSTER_MODE, CLIENT, "Already in this cluster mode.") \
    X(448, TOO_MANY_REPLACED_RUDS, CLIENT, "Too many replaced " RUD_EXT_NAME "s.") \
    X(449, WRONG_NUMBER_OF_RUDS, CLIENT, "Wrong number of " RUD_EXT_NAME "s.") \
    X(450, WRONG_RUD_ROLE, CLIENT, "Wrong " RUD_EXT_NAME " role.") \
    X(451, RUD_NOT_IN_CLUSTER, CLIENT, RUD_EXT_NAME " not in cluster.") \
    X(452, RUD_ALREADY_IN_CLUSTER, CLIENT, RUD_EXT_NAME " already in cluster.") \
    X(453, RUD_IS_TB, CLIENT, RUD_EXT_NAME " is " VOTER_EXT_NAME ".") \
    X(454, ALREADY_MASTER, CLIENT, "Already " MASTER_EXT_NAME ".") \
    X(455, CANNOT_REMOVE_MASTER, CLIENT, "Cannot remove " MASTER_EXT_NAME ".") \
    X(456, KAV_PERF_PARAM_CHANGE_FAILED, CLIENT, TGT_EXT_NAME " performance parameter change failed.") \
    X(457, CLUSTER_VERSION_MISMATCH, INTERNAL, "Cluster version mismatch.") \
    X(458, CHECKSUM_ERROR, CLIENT, "Checksum error.") \
    X(459, INVALID_CHECKSUM_LENGTH, CLIENT, "Invalid checksum length.") \
    X(460, IO_NET_ERROR, CLIENT, "I/O net error.") \
    X(461, TOO_MANY_FCACHE_DEVS, CLIENT, "Too many Fcache devices.") \
    X(462, FCACHE_DEV_ALREADY_EXISTS, CLIENT, "Fcache device already exists.") \
    X(463, FCACHE_DEV_NOT_FOUND, CLIENT, "Fcache device not found.") \
    X(464, INVALID_FCACHE_DEV_ID, CLIENT, "Invalid Fcache device ID.") \
    X(465, PASSWORD_VIA_SHELL, CLIENT, "Password via shell.") \
    X(466, RUD_TOO_OLD, CLIENT, "The version of the " RUD_EXT_NAME " is too old") \
    X(467, DYN_PARAM_DOES_NOT_EXIST, CLIENT, "Dynamic parameter does not exist.") \
    X(468, INI_NAME_IN_USE, CLIENT, INI_EXT_NAME " name in use.") \
    X(469, RUD_ACTIVE_ATTACH_TO_THIS_CLUSTER, CLIENT, RUD_EXT_NAME " active attached to this cluster.") \
    X(470, RUD_ALREADY_ATTACH_TO_THIS_CLUSTER, CLIENT, RUD_EXT_NAME " already attached to this cluster.") \
    X(471, RUD_ACTIVE_ATTACH_TO_OTHER_CLUSTER, CLIENT, RUD_EXT_NAME " active attached to other cluster.") \
    X(472, RUD_ALREADY_ATTACH_TO_OTHER_CLUSTER, CLIENT, RUD_EXT_NAME " already attached to other cluster.") \
    X(473, VOTER_ACTIVE_ATTACH_TO_THIS_CLUSTER, CLIENT, VOTER_EXT_NAME " active attached to this cluster.") \
    X(474, VOTER_ALREADY_ATTACH_TO_THIS_CLUSTER, CLIENT, VOTER_EXT_NAME " already attached to this cluster.") \
    X(475, VOTER_ACTIVE_ATTACH_TO_OTHER_CLUSTER, CLIENT, VOTER_EXT_NAME " active attached to other cluster.") \
    X(476, VOTER_ALREADY_ATTACH_TO_OTHER_CLUSTER, CLIENT, VOTER_EXT_NAME " already attached to other cluster.") \
    X(477, FCACHE_UUID_NOT_FOUND, CLIENT, "Fcache UUID not found.") \
    X(478, FCACHE_MULTIPLE_PATHS_TO_DEVICE, CLIENT, "Fcache multiple paths to device.") \
    X(479, ERROR_LOADING_SECURITY, CLIENT, "Failed loading the security module") \
    X(480, MANAGEMENT_CLIENT_SECURE_COMMUNICATION_ALREADY_ENABLED, CLIENT, "Management client secure communication already enabled.") \
    X(481, MANAGEMENT_CLIENT_SECURE_COMMUNICATION_ALREADY_DISABLED, CLIENT, "Management client secure communication already disabled.") \
    X(482, ILLEGAL_FOR_MASTER_RUD, CLIENT, "Illegal for " MASTER_EXT_NAME " " RUD_EXT_NAME ".") \
    X(483, ILLEGAL_COMMAND_FOR_REMOTE_CLIENTS, CLIENT, "Illegal command for remote clients.") \
    X(484, SECURITY_IS_DISABLED, CLIENT, "This command cannot be used when secure communication is disabled") \
    X(485, ERROR_LOADING_OPENSSL, CLIENT, "Error loading OpenSSL.") \
    X(486, ERROR_LOADING_SSL_KEY_PAIR, CLIENT, "Error loading SSL key pair.") \
    X(487, ERROR_LOADING_SSL_TRUST, CLIENT, "Error loading SSL trust.") \
    X(488, INVALID_SSL_CIPHERS, CLIENT, "Invalid SSL ciphers.") \
    X(489, ERROR_LOADING_AUTH_KEY_PAIR, CLIENT, "Error loading authentication key pair.") \
    X(490, ERROR_LOADING_AUTH_TRUST, CLIENT, "Error loading authentication trust.") \
    X(491, UNSECURE_CONNECTION_NOT_ALLOWED, CLIENT, "Unsecure connection not allowed.") \
    X(492, INVALID_AUTHENTICATION_METHOD, CLIENT, "Invalid authentication method.") \
    X(493, LDAP_UNSUPPORTED_COMMAND, CLIENT, "LDAP unsupported command.") \
    X(494, LDAP_SESSION_INITIALIZATION_FAIL, CLIENT, "LDAP session initialization fail.") \
    X(495, LDAP_BIND_FAIL, CLIENT, "LDAP bind fail.") \
    X(496, LDAP_USER_NOT_FOUND_IN_GROUP, CLIENT, "LDAP user not found in group.") \
    X(497, LDAP_SEARCH_FAIL, CLIENT, "LDAP search fail.") \
    X(498, LDAP_UNBIND_FAIL, CLIENT, "LDAP unbind fail.") \
    X(499, LDAP_UNINITIALIZED, CLIENT, "LDAP uninitialized.") \
    X(500, AUTH_METHOD_ALREADY_SET, CLIENT, "Authentication method already set.") \
    X(501, AUTH_NO_NATIVE_USERS_DEFINED, CLIENT, "Authentication no native users defined.") \
    X(502, LDAP_UNSUPPORTED_DN_FORMAT, CLIENT, "LDAP unsupported DN format.") \
    X(503, LDAP_SERVICE_DOMAIN_ALREADY_EXISTS, CLIENT, "LDAP service domain already exists.") \
    X(504, TOO_MANY_LDAP_SERVICES, CLIENT, "Too many LDAP services.") \
    X(505, LDAP_SERVICE_NOT_FOUND, CLIENT, "LDAP service not found.") \
    X(506, LDAP_GROUP_ALREADY_EXISTS, CLIENT, "LDAP group already exists.") \
    X(507, TOO_MANY_LDAP_GROUPS, CLIENT, "Too many LDAP groups.") \
    X(508, LDAP_UNSUPPORTED_USERNAME_FORMAT, CLIENT, "LDAP unsupported username format.") \
    X(509, LDAP_FROM_LDAP_TO_NATIVE_AUTH_ERROR, CLIENT, "LDAP from LDAP to native authentication error.") \
    X(510, ERROR_LOADING_LDAP_IN_CLUSTER, CLIENT, "Error loading LDAP in cluster.") \
    X(511, LDAP_AUTHENTICATION_FAIL, CLIENT, "LDAP authentication fail.") \
    X(512, IRRELEVANT_ADD_RUD_PARAMS, CLIENT, "Irrelevant add " RUD_EXT_NAME " parameters.") \
    X(513, IRRELEVANT_REMOVE_RUD_PARAMS, CLIENT, "Irrelevant remove " RUD_EXT_NAME " parameters.") \
    X(514, VOG_GUID_DOES_NOT_EXIST, CLIENT, INI_EXT_NAME " GUID does not exist.") \
    X(515, DEV_ALREADY_TAKEN_BY_ANOTHER, CLIENT, "Device already added to another " TGT_EXT_NAME ". To override, add the specific kav device with force device takeover.") \
    X(516, TGT_EXIT_MAINTENANCE_IN_PROGRESS, CLIENT, TGT_EXT_NAME " exit maintenance in progress.") \
    X(517, TGT_EXIT_MM, CLIENT, TGT_EXT_NAME " exit maintenance mode.") \
    X(518, BAD_THRESHOLD_MATCH, CLIENT, "Bad threshold match.") \
    X(519, LDAP_USER_NOT_FOUND_IN_ANY_GROUP, CLIENT, "LDAP user not found in any group.") \
    X(520, LDAP_SERVICE_NOT_CONFIGURED, CLIENT, "LDAP service not configured.") \
    X(521, TGT_MM_PD_FAIL, CLIENT, TGT_EXT_NAME " maintenance mode " FAILURE_DOMAIN_EXT_NAME " fail.") \
    X(522, TGT_MM_KAV_FAIL, CLIENT, TGT_EXT_NAME " maintenance mode " TGT_EXT_NAME " fail.") \
    X(523, SELF_SIGNED_CERT_NOT_TRUSTED, CLIENT, "Self signed certificate not trusted.") \
    X(524, ISSUER_CERT_NOT_TRUSTED, CLIENT, "Issuer certificate not trusted.") \
    X(525, LDAP_GROUP_FQDN_DIFFERS_FROM_SERVICE, CLIENT, "LDAP group FQDN differs from service.") \
    X(526, IXO_SECURE_COMMUNICATION_ALREADY_ENABLED, CLIENT, "IXO secure communication already enabled.") \
    X(527, UPGRADE_WAS_NOT_STARTED, CLIENT, "Upgrade was not started.") \
    X(528, MEMBERSHIP_CHANGE_LEAVING_FAILED_NODE, CLIENT, "Membership change leaving failed node.") \
    X(529, MEMBERSHIP_CHANGE_ADDING_FAILED_NODE, CLIENT, "Membership change adding failed node.") \
    X(530, MEMBERSHIP_CHANGE_NO_MAJORY_IN_NEW, CLIENT, "Membership change no majority in new.") \
    X(531, TGT_CACHE_EXCEEDS_LIMIT, CLIENT, "Requested cache size exceeds limit") \
    X(532, TGT_NOT_LISTENING_ON_PORT, CLIENT, TGT_EXT_NAME " not listening on port.") \
    X(533, INVALID_POLICY, CLIENT, "Invalid policy.") \
    X(534, DYN_PARAM_IS_READ_ONLY, CLIENT, "Dynamic parameter is read only.") \
    X(535, OPENSSL_VERSION_TOO_OLD, CLIENT, "OpenSSL version too old.") \
    X(536, CERTIFICATE_DOES_NOT_EXIST, CLIENT, "The certificate file could not be found") \
    X(537, TGT_AUTHENTICATION_ALREADY_ENABLED, CLIENT, TGT_EXT_NAME " authentication already enabled.") \
    X(538, TGT_AUTHENTICATION_ALREADY_DISABLED, CLIENT, TGT_EXT_NAME " authentication already disabled.") \
    X(539, TGT_AUTHENTICATION_ERROR, CLIENT, TGT_EXT_NAME " authentication error.") \
    X(540, TGT_AUTHENTICATION_DISABLED, CLIENT, TGT_EXT_NAME " authentication disabled.") \
    X(541, CERTIFICATE_ALREADY_BEING_GENERATED, CLIENT, "Certificate already being generated.") \
    X(542, ERROR_LOADING_AUTHENTICATION_IN_RUD, CLIENT, "Error loading authentication in " RUD_EXT_NAME ".") \
    X(543, USER_CAN_NOT_DELETE_HIMSELF, CLIENT, "User can not delete himself.") \
    X(544, LDAP_ROLE_ALREADY_ASSIGNED, CLIENT, "LDAP role already assigned.") \
    X(545, IPV6_NOT_ALLOWED_UNTIL_UPGRADED, CLIENT, "IPv6 not allowed until upgraded.") \
    X(546, CHECKSUM_NOT_ALLOWED_UNTIL_UPGRADED, CLIENT, "Checksum not allowed until upgraded.") \
    X(547, TAKEOVER_NOT_ALLOWED_UNTIL_UPGRADED, CLIENT, "Takeover not allowed until upgraded.") \
    X(548, SECURED_COMMUNICATION_DISABLED, CLIENT, "Secured communication disabled.") \
    X(549, LDAP_USER_ALREADY_IN_ROLE, CLIENT, "LDAP user already in role.") \
    X(550, SECURITY_NOT_SUPPORTED, CLIENT, "Security not supported.") \
    X(551, ERROR_CREATING_SSL_KEY_PAIR, CLIENT, "Error creating SSL key pair.") \
    X(552, ERROR_CREATING_AUTH_KEY_PAIR, CLIENT, "Error creating authentication key pair.") \
    X(553, LDAP_SERVICE_NAME_ALREADY_EXISTS, CLIENT, "LDAP service name already exists.") \
    X(554, RUD_WRONG_CLUSTER, CLIENT, RUD_EXT_NAME " wrong cluster.") \
    X(555, GET_INFO_CANNOT_CREATE_DIRECTORY, CLIENT, "Get information cannot create directory.") \
    X(556, GET_INFO_MISSING_PARAMETERS, CLIENT, "Get information missing parameters.") \
    X(557, SECTOR_SIZE_NOT_SUPPORTED, CLIENT, "One of the devices is using a sector size different than 512 bytes per sector. Currently, Vostrel system only supports " TGT_EXT_NAME " devices with 512 bytes per sector.") \
    X(558, IXO_LOMIX_IN_USE, CLIENT, "IXO LOMIX in use.") \
    X(559, TGT_ADD_FCACHE_DEV_OPEN_ERROR, CLIENT, "Could not open Fcache Device") \
    X(560, VOG_ALREADY_APPROVED, CLIENT, INI_EXT_NAME " already approved.") \
    X(561, IXO_LOW_DISK_SPACE, CLIENT, "IXO low disk space.") \
    X(562, DEV_PATH_ALREADY_EXISTS, CLIENT, "Device path already exists.") \
    X(563, CLUSTER_COMMANDS_BLOCKED_DURING_UPGRADE, CLIENT, "Cluster commands blocked during upgrade.") \
    X(564, DEVICE_ERROR_REPORTED, CLIENT, "Device error reported.") \
    X(565, TOO_MANY_OBJECTS_FOR_CONTAINER, CLIENT, "Too many objects for container.") \
    X(566, IXO_UNINSTALL_COMMAND_FAILED, CLIENT, "IXO uninstall command failed.") \
    X(567, IXO_INSTALL_COMMAND_FAILED, CLIENT, "IXO install command failed.") \
    X(568, IXO_GET_COMPONENTS_COMMAND_FAILED, CLIENT, "IXO get components command failed.") \
    X(569, IXO_GET_FLAVOUR_COMMAND_FAILED, CLIENT, "IXO get flavour command failed.") \
    X(570, REMOVE_COMMAND_FAILED, CLIENT, "Remove command failed.") \
    X(571, IXO_START_SERVICE_COMMAND_FAILED, CLIENT, "IXO start service command failed.") \
    X(572, IXO_STOP_SERVICE_COMMAND_FAILED, CLIENT, "IXO stop service command failed.") \
    X(573, IXO_GET_IP_ADDRESS_COMMAND_FAILED, CLIENT, "IXO get IP address command failed.") \
    X(574, PREPARE_DISK_COMMAND_FAILED, CLIENT, "Prepare disk command failed.") \
    X(575, WHICH_COMMAND_FAILED, CLIENT, "Which command failed.") \
    X(576, RESTART_COMMAND_FAILED, CLIENT, "Restart command failed.") \
    X(577, RENAME_COMMAND_FAILED, CLIENT, "Rename command failed.") \
    X(578, IXO_INSTALLATION_FILE_NOT_EXIST, CLIENT, "IXO installation file not exist.") \
    X(579, LDAP_GROUP_DOES_NOT_EXIST, CLIENT, "LDAP group does not exist.") \
    X(580, ADD_DEV_TOO_LONG, CLIENT, "Add device too long.") \
    X(581, INVALID_OSC_CNT_WIN_SIZE, CLIENT, "Invalid oscillation counter window size.") \
    X(582, IXO_DRV_CFG_FAILED, CLIENT, "IXO driver configuration failed.") \
    X(583, VOG_VERSION_MISMATCH_OLDER_THAN_2_0, CLIENT, INI_EXT_NAME " version mismatch: older than 2.0.") \
    X(584, TGT_ADD_FCACHE_DEV_IO_ERROR, CLIENT, "Add Fcache Device device IO error") \
    X(586, TGT_ADD_DEV_IO_ERROR_DEBUG, CLIENT, TGT_EXT_NAME " add device I/O error debug.") \
    X(587, NOT_ENOUGH_HEALTHY_TGTS_FOR_MM, CLIENT, "Not enough healthy " TGT_EXT_NAME "s for maintenance mode.") \
    X(588, ERROR_UPDATING_SECURITY_CONF, CLIENT, "Error updating security configuration.") \
    X(589, DEV_ALREADY_TAKEN_BY_US_OR_ANOTHER, CLIENT, "Device already added to another " TGT_EXT_NAME ". To override, add the specific kav device with force device takeover.") \
    X(590, MM_FAILED_REBUILD_DISABLED_ON_SP, CLIENT, "Maintenance mode failed rebuild disabled on " STORAGE_POOL_EXT_NAME ".") \
    X(591, CERT_CHANGED_RECENTLY, CLIENT, "Certificate changed recently.") \
    X(592, IXO_REBOOT_REQUIRED, CLIENT, "IXO reboot required.") \
    X(593, FCACHE_DEV_IS_PARTITIONED, CLIENT, "Fcache device is partitioned.") \
    X(594, YUL_INVALID_VLAN_ID, CLIENT, "YUL invalid VLAN ID.") \
    X(595, RETRY_BETTER_CANDIDATE, INTERNAL, "Retry better candidate.") \
    X(596, OLD_ACTOR_GENERATION_CANDIDATE, INTERNAL, "Old " ACTOR_EXT_NAME " generation candidate.") \
    X(597, RUD_BUSY, CLIENT, RUD_EXT_NAME " busy.") \
    X(598, LDAP_TIMEOUT, CLIENT, "LDAP timeout.") \
    X(610, FIND_FILE_COMMAND_FAILED, CLIENT, "Find file command failed.") \
    X(611, NUM_VIRT_IPS_NOT_MATCH_NUM_INTFS, CLIENT, "Number virtual IP addresses not match number interfaces.") \
    X(612, MIX_OF_IPV4_AND_IPV6, CLIENT, "Mix of IPv4 and IPv6.") \
    X(613, LOGIN_BANNER_LARGER_THAN_MAX, CLIENT, "Login banner larger than max.") \
    X(614, YUL_UPGRADE_ROLLBACK_IS_DISABLED, CLIENT, "YUL upgrade rollback is disabled.") \
    X(615, LOGIN_BANNER_NOT_READ, CLIENT, "Login banner not read.") \
    X(616, LOGIN_BANNER_CANNOT_PREEMPTIVE_APPROVE, CLIENT, "Login banner cannot preemptive approve.") \
    X(617, VIRT_IP_INTF_NAME_NOT_EXIST, CLIENT, "Virtual IP interface name not exist.") \
    X(618, VIRT_IP_INTF_NOT_ALLOWED_FOR_TB, CLIENT, "Virtual IP interface not allowed for " VOTER_EXT_NAME ".") \
    X(619, RUD_STANDBY, CLIENT, RUD_EXT_NAME " " STANDBY_EXT_NAME ".") \
    X(620, RUD_NOT_ATTACHED, CLIENT, RUD_EXT_NAME " not attached.") \
    X(621, SUCCESSOR_OOS, INTERNAL, "Successor out of service.") \
    X(622, NO_MASTER, INTERNAL, "No " MASTER_EXT_NAME ".") \
    X(623, IXO_REBOOT_INITIATED, CLIENT, "IXO reboot initiated.") \
    X(624, STORAGE_POOL_USING_FENNACLE_CANNOT_SET_FCACHE, CLIENT, STORAGE_POOL_EXT_NAME " using FENNACLE cannot set Fcache.") \
    X(625, TOO_MANY_FENNACLE_DEVICES, CLIENT, "Too many FENNACLE devices.") \
    X(626, ALERT_VVOL_OPERATION, CLIENT, "Alert VVOL operation.") \
    X(627, IO_DISCARD_REQ_MALFORMED, INTERNAL, "I/O discard request malformed.") \
    X(628, IO_DISCARD_REQ_UNALIGNED, INTERNAL, "I/O discard request unaligned.") \
    X(1000, KLOV_CREDENTIALS_INVALID, CLIENT, "KLOV credentials invalid.") \
    X(1001, KLOV_CALLBACK_IP_MALFORMED, CLIENT, "KLOV callback IP malformed.") \
    X(1002, PRODUCT_NOT_REGISTERED_IN_KLOV, CLIENT, "Product not registered in KLOV.") \
    X(1100, INVALID_UPGRADE_ID, CLIENT, "Invalid upgrade ID.") \
    X(1101, UPGRADE_ALREADY_RUNNING, CLIENT, "Upgrade already running.") \
    X(1102, INVALID_UPGRADE_ERROR_ID_OR_TYPE, CLIENT, "Invalid upgrade error ID or type.") \
    X(1200, YUL_REDISCOVERY_UNSUPPORTED, CLIENT, "YUL rediscovery unsupported.") \
    X(1201, YUL_EXTEND_PROCESS_ALREADY_RUNNING, CLIENT, "YUL extend process already running.") \
    X(1202, YUL_EXTEND_PROCESS_OUT_OF_SYNC, CLIENT, "YUL extend process out of sync.") \
    X(1203, YUL_AUTO_DISCOVERY_FAILED, CLIENT, "YUL auto discovery failed.") \
    X(1204, YUL_SINGLE_IM_PROCESS_IS_ALLOWED, CLIENT, "YUL single IM process is allowed.") \
    X(1205, YUL_UNEXPECTED_CONFIGURATION, CLIENT, "YUL unexpected configuration.") \
    X(1206, YUL_ASSIGN_MGMT_IPS_FAILED, CLIENT, "YUL assign management IP addresses failed.") \
    X(1207, YUL_FAILED_TO_CHANGE_CONFIGURATION, CLIENT, "YUL failed to change configuration.") \
    X(1208, YUL_ASYNC_PROCESS_RUNNING, CLIENT, "YUL asynchronous process running.") \
    X(1209, YUL_ASYNC_PROCESS_ALREADY_RUNNING, CLIENT, "YUL asynchronous process already running.") \
    X(1210, YUL_NODE_DOES_NOT_EXIST, CLIENT, "YUL node does not exist.") \
    X(1211, YUL_MISSING_NODE_CREDS, CLIENT, "YUL missing node credentials.") \
    X(1212, YUL_FAILED_TO_RETRIEVE_RUD_MODEL, CLIENT, "YUL failed to retrieve " RUD_EXT_NAME " model.") \
    X(1213, YUL_IM_ORCHESTRATION_FAILED, CLIENT, "YUL IM orchestration failed.") \
    X(1214, YUL_GRELL_SSH_CONNECTION_FAILED, CLIENT, "YUL GRELL SSH connection failed.") \
    X(1215, YUL_INVALID_PARAMS, CLIENT, "YUL invalid parameters.") \
    X(1216, YUL_RUD_CONNECTION_FAILED, CLIENT, "YUL " RUD_EXT_NAME " connection failed.") \
    X(1217, YUL_COULD_NOT_CREATE_PD, CLIENT, "YUL could not create " FAILURE_DOMAIN_EXT_NAME ".") \
    X(1218, YUL_COULD_NOT_CREATE_SP, CLIENT, "YUL could not create " STORAGE_POOL_EXT_NAME ".") \
    X(1219, YUL_FAILED_TO_STORE_CONFIG, CLIENT, "YUL failed to store configuration.") \
    X(1220, YUL_FAILED_TO_LOAD_CONFIG, CLIENT, "YUL failed to load configuration.") \
    X(1221, YUL_ADC_CONNECTION_TEST_FAILED, CLIENT, "YUL ADC connection test failed.") \
    X(1222, YUL_ILLEGAL_IP_POOLS_CONFIG, CLIENT, "YUL illegal IP pools configuration.") \
    X(1223, YUL_ILLEGAL_VIRTUAL_IP_CONFIG, CLIENT, "YUL illegal virtual IP configuration.") \
    X(1224, YUL_FAILED_TO_PERFORM_IPMI_POWER_CMD, CLIENT, "YUL failed to perform IPMI power command.") \
    X(1225, YUL_FAILED_TO_REMOVE_NODE, CLIENT, "YUL failed to remove node.") \
    X(1226, YUL_FAILED_OPERATE_LED, CLIENT, "YUL failed operate LED.") \
    X(1227, YUL_NO_BMC_CONFIG, CLIENT, "YUL no BMC configuration.") \
    X(1228, YUL_INVALID_CREDENTIALS, CLIENT, "YUL invalid credentials.") \
    X(1229, YUL_VCENTER_CONNECTION_FAILED, CLIENT, "YUL vCenter connection failed.") \
    X(1230, YUL_DATASTORE_UNMOUNT_FAILED, CLIENT, "YUL datastore unmount failed.") \
    X(1231, YUL_DETACH_LUN_FAILED, CLIENT, "YUL detach LUN failed.") \
    X(1232, YUL_NOT_ENOUGH_NODES_FOR_CLUSTER, CLIENT, "YUL not enough nodes for cluster.") \
    X(1233, YUL_CANNOT_TERMINATE_IN_CURRENT_PHASE, CLIENT, "YUL cannot terminate in current phase.") \
    X(1234, YUL_DEPLOY_RETRY_WITH_CHANGED_PARAMS_NOT_SUPPORTED, CLIENT, "YUL deploy retry with changed parameters not supported.") \
    X(1235, YUL_CANNOT_RUN_SET_MGMT_IP_WITHOUT_DISCOVERY, CLIENT, "YUL cannot run set management IP without discovery.") \
    X(1236, YUL_DISCOVERY_FOUND_NO_NODES, CLIENT, "YUL discovery found no nodes.") \
    X(1237, YUL_CANNOT_REMOVE_CLUSTER_COMPONENT_NODE, CLIENT, "YUL cannot remove cluster component node.") \
    X(1238, YUL_REMOVE_VOG_FROM_RUD_FAILED, CLIENT, "YUL remove " INI_EXT_NAME " from " RUD_EXT_NAME " failed.") \
    X(1239, YUL_NODE_IS_FUTURE_CLUSTER_COMPONENT, CLIENT, "YUL node is future cluster component.") \
    X(1240, YUL_NODE_HAS_INVALID_ZORV_ROLE_FOR_MOVE_CLUSTER_COMPONENT, CLIENT, "YUL node has invalid ZORV role for move cluster component.") \
    X(1241, YUL_NODE_IS_BEING_REMOVED, CLIENT, "YUL node is being removed.") \
    X(1242, YUL_FAILED_TO_ORCHESTRATE_MOVE_CLUSTER_COMPONENT, CLIENT, "YUL failed to orchestrate move cluster component.") \
    X(1243, YUL_NODES_WITH_UNFINISHED_MOVE_CLUSTER_COMPONENT_PROCESS_EXIST, CLIENT, "YUL nodes with unfinished move cluster component process exist.") \
    X(1244, YUL_BATCH_DOES_NOT_EXIST, CLIENT, "YUL batch does not exist.") \
    X(1245, YUL_ASYNC_PROCESS_DOES_NOT_EXIST, CLIENT, "YUL asynchronous process does not exist.") \
    X(1246, YUL_VIRTUAL_DISK_ALREADY_EXIST, CLIENT, "YUL virtual disk already exist.") \
    X(1247, YUL_VIRTUAL_DISK_IN_USE, CLIENT, "YUL virtual disk in use.") \
    X(1248, YUL_FAILED_DELETING_VIRTUAL_DISK, CLIENT, "YUL failed deleting virtual disk.") \
    X(1249, PROTOCOL_MISMATCH, CLIENT, "Protocol mismatch.") \
    X(1250, CA_SIGNED_CERT_NOT_TRUSTED, CLIENT, "CA signed certificate not trusted.") \
    X(1251, CERTIFICATE_EXPIRED, CLIENT, "Certificate expired.") \
    X(1252, CERTIFICATE_NOT_YET_VALID, CLIENT, "Certificate not yet valid.") \
    X(1253, YUL_INVALID_UPGRADE_TAR, CLIENT, "YUL invalid upgrade tar.") \
    X(1254, YUL_FAILED_TO_PARSE_UPGRADE_SCENARIO, CLIENT, "YUL failed to parse upgrade scenario.") \
    X(1255, YUL_INVALID_UPGRADE_SCENARIO, CLIENT, "YUL invalid upgrade scenario.") \
    X(1256, YUL_CACHING_IN_PROCESS, CLIENT, "YUL caching in process.") \
    X(1257, YUL_CACHED_WITH_CACHE_CADE, CLIENT, "YUL cached with cache cade.") \
    X(1258, YUL_CACHED_WITH_QUELM_CACHE, CLIENT, "YUL cached with QUELM cache.") \
    X(1259, YUL_FAILED_TGT_DEV_REMOVE, CLIENT, "YUL failed " TGT_EXT_NAME " device remove.") \
    X(1260, YUL_MOVE_COMPONENT_TARGET_NODE_NOT_COMPLETED_DEPLOYMENT, CLIENT, "YUL move component target node not completed deployment.") \
    X(1261, YUL_CANNOT_REMOVE_NODE_WITH_MAPPED_VOLUMES, CLIENT, "YUL cannot remove node with mapped volumes.") \
    X(1262, YUL_DEVICE_ALREADY_IN_USE, CLIENT, "YUL device already in use.") \
    X(1263, YUL_CACHED_WITH_F_CACHE, CLIENT, "YUL cached with f cache.") \
    X(1264, YUL_MONITOR_USER_WRONG_PERMISSIONS, CLIENT, "YUL monitor user wrong permissions.") \
    X(1265, YUL_MONITOR_USER_CHANGE_VALIDATION_PROBLEM, CLIENT, "YUL monitor user change validation problem.") \
    X(1266, YUL_MONITOR_AUTH_CHANGE_VALIDATION_PROBLEM, CLIENT, "YUL monitor authentication change validation problem.") \
    X(1267, YUL_MONITOR_USER_WRONG_CREDENTIALS, CLIENT, "YUL monitor user wrong credentials.") \
    X(1268, YUL_EXPORT_SSH_KEYS_FAILED_FILE_ALREADY_EXISTS, CLIENT, "YUL export SSH keys failed file already exists.") \
    X(1269, YUL_EXPORT_SSH_KEYS_FAILED_CANNOT_WRITE_FILE, CLIENT, "YUL export SSH keys failed cannot write file.") \
    X(1270, YUL_VCENTER_INVALID_CERTIFICATE, CLIENT, "YUL vCenter invalid certificate.") \
    X(1271, YUL_FAILED_CREATING_CSR, CLIENT, "YUL failed creating CSR.") \
    X(1272, YUL_CERTIFICATE_NOT_MATCHING_PRIVATE_KEY, CLIENT, "YUL certificate not matching private key.") \
    X(1273, YUL_CERTIFICATE_BAD_FORMAT, CLIENT, "YUL certificate bad format.") \
    X(1274, YUL_SECURE_COMMUNICATION_CANNOT_BE_ENABLED, CLIENT, "YUL secure communication cannot be enabled.") \
    X(1275, YUL_RECOVERY_PASSWORD_MISSING, CLIENT, "YUL recovery password missing.") \
    X(1276, YUL_ESX_VOLUME_BUSY, CLIENT, "YUL ESX volume busy.") \
    X(1277, YUL_VOL_ON_EXT_VOG_MAYBE_BUSY, CLIENT, "YUL volume on external " INI_EXT_NAME " maybe busy.") \
    X(1278, YUL_RENEW_CERTIFICATE_RUNNING, CLIENT, "YUL renew certificate running.") \
    X(1279, YUL_FAILED_CLEARING_PHYSICAL_DISK_ERROR, CLIENT, "YUL failed clearing physical disk error.") \
    X(1280, YUL_FAILED_CLEARING_PHYSICAL_DISK_INVALID_STATE, CLIENT, "YUL failed clearing physical disk invalid state.") \
    X(1281, YUL_SECURE_COMMUNICATION_CANNOT_BE_DISABLED_NO_RUD, CLIENT, "YUL secure communication cannot be disabled no " RUD_EXT_NAME ".") \
    X(1282, YUL_VIRTUAL_DISK_IN_USE_BY_FENNACLE, CLIENT, "YUL virtual disk in use by FENNACLE.") \
    X(1283, YUL_FENNACLE_MUST_BE_ALL_AT_ONCE, CLIENT, "YUL FENNACLE must be all at once.") \
    X(1284, KLOV_CONNECTION_FAILED, CLIENT, "KLOV connection failed.") \
    X(1285, YUL_ALL_SSD_CANT_BE_CACHED, CLIENT, "YUL all SSD cannot be cached.") \
    X(1286, YUL_CERTIFICATE_EXPIRY_DATE_TOO_SOON, CLIENT, "YUL certificate expiry date too soon.") \
    X(2500, MARROWE_CREATE_FILE_SYSTEM_FAILED, CLIENT, "MARROWE create file system failed.") \
    X(2501, MARROWE_DELETE_FILE_SYSTEM_FAILED, CLIENT, "MARROWE delete file system failed.") \
    X(2502, MARROWE_FILE_SYSTEM_NAME_IN_USE, CLIENT, "MARROWE file system name in use.") \
    X(2503, MARROWE_VOL_HAS_EXISTING_FILE_SYSTEM, CLIENT, "MARROWE volume has existing file system.") \
    X(2504, MARROWE_FILE_SYSTEM_NOT_FOUND, CLIENT, "MARROWE file system not found.") \
    X(2505, MARROWE_FILE_SYSTEM_NOT_MAPPED, CLIENT, "MARROWE file system not mapped.") \
    X(2506, MARROWE_ASYNC_PROCESS_ENTITIES_IN_USE, CLIENT, "MARROWE asynchronous process entities in use.") \
    X(2507, MARROWE_INVALID_IP_POOL, CLIENT, "MARROWE invalid IP pool.") \
    X(2508, MARROWE_INVALID_IP_POOL_DUP_NAME, CLIENT, "MARROWE invalid IP pool duplicate name.") \
    X(2509, MARROWE_INVALID_IP_POOL_DUP_IPS, CLIENT, "MARROWE invalid IP pool duplicate IP addresses.") \
    X(2510, MARROWE_IP_POOL_NOT_EXIST, CLIENT, "MARROWE IP pool not exist.") \
    X(2511, MARROWE_IP_POOL_CONTAINED_IPS_IN_USE, CLIENT, "MARROWE IP pool contained IP addresses in use.") \
    X(2512, MARROWE_IP_POOL_IN_USE, CLIENT, "MARROWE IP pool in use.") \
    X(2513, MARROWE_NOT_ENOUGH_FREE_IPS_FOR_VMKERNEL, CLIENT, "MARROWE not enough free IP addresses for VMkernel.") \
    X(2514, MARROWE_ENVIRONMENT_NOT_FOUND, CLIENT, "MARROWE environment not found.") \
    X(2515, MARROWE_INVALID_COMPUTE_ENV_SPEC, CLIENT, "MARROWE invalid compute environment spec.") \
    X(2516, MARROWE_INVALID_NETWORK_ENV_SPEC, CLIENT, "MARROWE invalid network environment spec.") \
    X(2517, MARROWE_INVALID_HYPERVISOR_MANAGER, CLIENT, "MARROWE invalid hypervisor manager.") \
    X(2518, MARROWE_ENVIRONMENT_HAS_EXISTING_COMPUTE, CLIENT, "MARROWE environment has existing compute.") \
    X(2519, MARROWE_CLUSTER_NAME_IN_USE, CLIENT, "MARROWE cluster name in use.") \
    X(2520, MARROWE_HOST_NOT_FOUND, CLIENT, "MARROWE host not found.") \
    X(2521, MARROWE_FAILED_DELETE_COMPUTE_ENV, CLIENT, "MARROWE failed delete compute environment.") \
    X(2522, MARROWE_ENV_TOO_SMALL_FOR_WL, CLIENT, "MARROWE environment too small for workload.") \
    X(2523, DELETE_WORKLOAD_WHEN_NOT_ALL_VMS_ARE_OFF, CLIENT, "Delete workload when not all VMs are off.") \
    X(2524, MARROWE_NOT_READY, CLIENT, "MARROWE not ready.") \
    X(2525, MARROWE_EXTEND_WL_NO_TEMPLATE, CLIENT, "MARROWE extend workload no template.") \
    X(2526, MARROWE_WORKLOAD_DOES_NOT_EXIST, CLIENT, "MARROWE workload does not exist.") \
    X(2527, MARROWE_FAILED_TO_DELETE_VIRTUAL_MACHINE, CLIENT, "MARROWE failed to delete virtual machine.") \
    X(2528, MARROWE_VM_TEMPLATE_MISSING_NETWORK, CLIENT, "MARROWE VM template missing network.") \
    X(2529, MARROWE_VM_TEMPLATE_MISSING_VALID_TOOLS, CLIENT, "MARROWE VM template missing valid tools.") \
    X(2530, MARROWE_INVALID_VM_TEMPLATE, CLIENT, "MARROWE invalid VM template.") \
    X(2531, MARROWE_INVALID_ENVIRNOMENT_NAME, CLIENT, "MARROWE invalid environment name.") \
    X(2532, MARROWE_INVALID_STORAGE_POOL_ID, CLIENT, "MARROWE invalid " STORAGE_POOL_EXT_NAME " ID.") \
    X(2533, MARROWE_VM_NETWORK_CONFIG_MISMATCH, CLIENT, "MARROWE VM network configuration mismatch.") \
    X(2534, MARROWE_INVALID_VM_NETWORK_CONFIGURATION, CLIENT, "MARROWE invalid VM network configuration.") \
    X(2535, MARROWE_COMPUTE_ENVIRONMENT_CONTAINS_VMS, CLIENT, "MARROWE compute environment contains VMs.") \
    X(2536, MARROWE_FILE_SYSTEM_CONTAINS_VMS, CLIENT, "MARROWE file system contains VMs.") \
    X(2537, MARROWE_ENTITY_TYPE_DOES_NOT_EXIST, CLIENT, "MARROWE entity type does not exist.") \
    X(2538, MARROWE_INSUFFICIENT_HOSTS_IN_CLUSTER, CLIENT, "MARROWE insufficient hosts in cluster.") \
    X(2539, MARROWE_CANNOT_DELETE_DEFAULT_PROFILE, CLIENT, "MARROWE cannot delete default profile.") \
    X(2540, MARROWE_INVALID_COMPUTE_OVERCOMMIT_VALUE, CLIENT, "MARROWE invalid compute overcommit value.") \
    X(2541, MARROWE_HOST_NOT_CONNECTED_TO_VCENTER, CLIENT, "MARROWE host not connected to vCenter.") \
    X(2542, MARROWE_IP_RANGES_OVERLAP, CLIENT, "MARROWE IP ranges overlap.") \
    X(2543, MARROWE_INSUFFICIENT_IPS_PROVIDED, CLIENT, "MARROWE insufficient IP addresses provided.") \
    X(2544, MARROWE_PORT_GROUP_NAME_IN_USE, CLIENT, "MARROWE port group name in use.") \
    X(2545, MARROWE_INVALID_DATACENTER_ID, CLIENT, "MARROWE invalid datacenter ID.") \
    X(2546, MARROWE_INVALID_RAM_OVERCOMMIT_VALUE, CLIENT, "MARROWE invalid RAM overcommit value.") \
    X(2547, MARROWE_ENVIRONMENT_HAS_EXISTING_NETWORK, CLIENT, "MARROWE environment has existing network.") \
    X(2548, MARROWE_ENVIRONMENT_HAS_EXISTING_STORAGE, CLIENT, "MARROWE environment has existing storage.") \
    X(2549, MARROWE_ENVIRONMENT_CONTAINS_VMS, CLIENT, "MARROWE environment contains VMs.") \
    X(2550, MARROWE_HOST_HAS_VMS_NO_DRS, CLIENT, "MARROWE host has VMs no DRS.") \
    X(2551, MARROWE_INSUFFICIENT_STORAGE_POOL_CAPACITY, CLIENT, "MARROWE insufficient " STORAGE_POOL_EXT_NAME " capacity.")
// clang-format on
