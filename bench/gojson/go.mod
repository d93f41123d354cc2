module pelko/bench/gojson

go 1.19
