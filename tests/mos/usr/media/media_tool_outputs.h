// Outputs of the controller tools as the media queries read them, written
// for these tests from the keys and success markers the queries look for;
// the rest of each listing is filler of the same shape.
#pragma once

// MegaRAID-style tool, "/c 0 /v 3 show all J": the physical drive of a
// virtual drive.
inline const char kavMedia_LsiPdOfVd[] = R"({
"Controllers":[
{
	"Command Status" : {
		"Controller" : 0,
		"Status" : "Success",
		"Description" : "None"
	},
	"Response Data" : {
		"/c0/v3" : [
			{
				"DG/VD" : "0/3",
				"TYPE" : "RAID0",
				"State" : "Optl",
				"Access" : "RW",
				"Name" : "data3"
			}
		],
		"PDs for VD 3" : [
			{
				"EID:Slt" : "252:5",
				"DID" : 17,
				"State" : "Onln",
				"DG" : 0,
				"Size" : "446.625 GB",
				"Intf" : "SATA",
				"Med" : "SSD"
			}
		]
	}
}
]
}
)";

// The same query answered without success.
inline const char kavMedia_LsiPdOfVdFailed[] = R"({
"Controllers":[
{
	"Command Status" : {
		"Controller" : 0,
		"Status" : "Failure",
		"Description" : "VD 3 does not exist"
	},
	"Response Data" : {
		"EID:Slt" : "252:5",
		"DID" : 17
	}
}
]
}
)";

// Locate start, "/c 0 /e 252 /s 5 start locate J".
inline const char kavMedia_LsiLocate[] = R"({
"Controllers":[
{
	"Command Status" : {
		"Controller" : 0,
		"Status" : "Success",
		"Description" : "Start Drive Locate Succeeded."
	}
}
]
}
)";

// Controller record, "/c 0 show all J". A key's first line wins: the early
// "Model" line has no ": " and is passed over, and the driver version is
// longer than its field.
inline const char kavMedia_LsiController[] = R"({
"Controllers":[
{
	"Command Status" : {
		"Controller" : 0,
		"Status" : "Success",
		"Description" : "None"
	},
	"Response Data" : {
		"Model":{
		"Basics" : {
			"Controller" : 0,
			"Model" : "KAV RAID 9361-8i",
			"Serial Number" : "SK12345678",
			"PCI Address" : "00:02:00:00"
		},
		"Version" : {
			"Firmware Package Build" : "24.21.0-0097",
			"Firmware Version" : "4.680.00-8465",
			"Driver Name" : "megaraid_sas",
			"Driver Version" : "07.714.04.00-rc1-extra"
		},
		"Status" : {
			"Controller Status" : "Optimal",
			"BBU Status" : 0,
			"Serial Number" : "ignored second"
		},
		"HwCfg" : {
			"OEMID" : "LSI"
		}
	}
}
]
}
)";

// Virtual-disk record, "/c 0 /v 3 show J".
inline const char kavMedia_LsiVdisk[] = R"({
"Controllers":[
{
	"Command Status" : {
		"Controller" : 0,
		"Status" : "Success",
		"Description" : "None"
	},
	"Response Data" : {
		"Virtual Drives" : [
			{
				"DG/VD" : "0/3",
				"TYPE" : "RAID1",
				"State" : "Optl",
				"Access" : "RW",
				"Cache" : "RWBD",
				"Name" : "data3"
			}
		]
	}
}
]
}
)";

// HP tool, "ctrl all show": two controllers.
inline const char kavMedia_HpControllers[] = R"(
Smart Array P440ar in Slot 0 (Embedded)    (sn: PDNLH0BRH8V1D2)
Smart Array P840 in Slot 3                 (sn: PDNLH0BRH8V1D3)

)";

// "ctrl slot=0 ld all show detail": disks other than the one looked for.
inline const char kavMedia_HpLdSlot0[] = R"(
Smart Array P440ar in Slot 0 (Embedded)

   array A

      Logical Drive: 1
         Size: 558.9 GB
         Fault Tolerance: 0
         Status: OK
         Disk Name: /dev/sda
)";

// "ctrl slot=3 ld all show detail": /dev/null is logical drive 2 of array B.
inline const char kavMedia_HpLdSlot3[] = R"(
Smart Array P840 in Slot 3

   array A

      Logical Drive: 1
         Size: 279.4 GB
         Disk Name: /dev/sdb

   array B

      Logical Drive: 2
         Size: 446.6 GB
         Fault Tolerance: 0
         Disk Name: /dev/null
)";

// "ctrl slot=3 array B pd all show detail": one physical disk.
inline const char kavMedia_HpArrayB[] = R"(
Smart Array P840 in Slot 3

   Array: B

      physicaldrive 1I:1:2
         Port: 1I
         Box: 1
         Bay: 2
         Status: OK
         Serial Number: KVHP0002
         Model: ATA     KV-SSD-480
)";

// The same array holding two physical disks.
inline const char kavMedia_HpArrayBTwoDisks[] = R"(
Smart Array P840 in Slot 3

   Array: B

      physicaldrive 1I:1:2
         Serial Number: KVHP0002
      physicaldrive 1I:1:3
         Serial Number: KVHP0003
)";

// "ctrl slot=0 show detail": controller record.
inline const char kavMedia_HpController[] = R"(
Smart Array P440ar in Slot 0 (Embedded)
   Bus Interface: PCI
   Slot: 0
   Serial Number: PDNLH0BRH8V1D2
   Controller Status: OK
   Firmware Version: 4.52
   Battery/Capacitor Status: OK
   Driver Name: hpsa
   Driver Version: 3.4.20
   PCI Address (Domain:Bus:Device.Function): 0000:03:00.0
)";

// "ctrl slot=3 ld 2 show detail": virtual-disk record.
inline const char kavMedia_HpVdisk[] = R"(
Smart Array P840 in Slot 3

   array B

      Logical Drive: 2
         Size: 446.6 GB
         Fault Tolerance: 1
         Status: OK
         Caching: Enabled
         Disk Name: /dev/null
)";
