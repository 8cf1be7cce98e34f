# The race program's transcript written by awk, for comparing the cost of a short run with a
# scripting tool's: every word is one race, and every line is flushed as it is written.
#
#   awk -f bench/race.awk RESULTS
BEGIN {
    RS = "[ \t\n\v\f\r]+"
    split("Zibbo Kep Trunx Wolpa", name, " ")
    split("RunsLikeACow Molasses TurtlePower GreasedLightning", horse, " ")
}
$0 != "" {
    print "Winner: " $0
    fflush()
    attached = races >= 2 && races < 5 ? 4 : 3
    for (i = 1; i <= attached; i++) {
        print name[i] ($0 == horse[i] ? " wins!" : " loses.")
        fflush()
    }
    races++
}
