# Temperature readings as tab-separated "time node temperature" lines on
# standard input (the jq recipe of the README) into a PNG, one line per
# node. The output file is gnuplot's variable "out" (-e "out='...'").
if (!exists("out")) out = "temperature-chart.png"
set terminal pngcairo size 960,540 font ",10"
set output out
set datafile separator "\t"
# Standard input can be read once: keep it, then plot each node from it.
readings = system("cat")
set print $readings
print readings
unset print
nodes = ""
do for [i = 2:words(readings):3] {
  node = word(readings, i)
  if (strstrt(nodes, node) == 0) { nodes = nodes . " " . node }
}
set xdata time
set timefmt "%Y-%m-%dT%H:%M:%SZ"
set format x "%H:%M:%S"
set xlabel "time read (UTC)"
set ylabel "temperature value"
set key outside right
set grid
plot for [node in nodes] $readings using 1:(strcol(2) eq node ? $3 : NaN) \
  with points pointtype 7 pointsize 0.6 title node
