// Decodes a system catalogue into typed structs with encoding/json: the reference the
// catalogue lookup is timed against. Prints the record count so the work cannot be skipped.
package main

import (
	"encoding/json"
	"fmt"
	"os"
)

type DownloadLink struct {
	Link         string `json:"link"`
	Architecture string `json:"architecture"`
	Language     string `json:"language"`
	SHA1         string `json:"sha1"`
	SHA256       string `json:"sha256"`
}

type Record struct {
	ID              string       `json:"_id"`
	SchemaVersion   string       `json:"schema_version"`
	ProductName     string       `json:"product_name"`
	ReleaseNoteLink string       `json:"release_note_link"`
	ReleaseDate     string       `json:"release_date"`
	Title           string       `json:"title"`
	Description     string       `json:"description"`
	RequiresReboot  string       `json:"requires_reboot"`
	Vulnerabilities []string     `json:"vulnerabilities"`
	Architectures   []string     `json:"architectures"`
	KBID            int64        `json:"kb_id"`
	Severity        string       `json:"severity"`
	DownloadLink    DownloadLink `json:"download_link"`
	OSInfo          []string     `json:"os_info"`
	Vendor          string       `json:"vendor"`
	Category        string       `json:"category"`
}

type Entry struct {
	Header  map[string]any    `json:"header"`
	Records map[string]Record `json:"patch_system_aggregation"`
}

type Catalogue struct {
	Tarvin []Entry `json:"tarvin"`
}

func main() {
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var catalogue Catalogue
	if err := json.Unmarshal(data, &catalogue); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	count := 0
	for _, entry := range catalogue.Tarvin {
		count += len(entry.Records)
	}
	fmt.Println(count)
}
